// What the server has done since it started.
#include "stats.h"

#include <string_view>

Stats stats;

namespace {

constexpr std::int64_t kRateSeconds = sizeof(FunctionStats{}.recent) / sizeof(std::uint64_t);

}  // namespace

void statsRequest(const char *function, char status, double seconds, std::int64_t nowMs) {
    auto found = stats.functions.find(std::string_view(function));
    if (found == stats.functions.end()) found = stats.functions.emplace(function, FunctionStats{}).first;
    FunctionStats &f = found->second;
    f.byStatus[status == '0' ? 0 : status == '1' ? 1 : 2]++;
    std::size_t b = 0;
    while (b < kDurationBucketCount && seconds > kDurationBuckets[b]) ++b;
    f.buckets[b]++;
    f.seconds += seconds;
    std::int64_t second = nowMs / 1000;
    std::size_t slot = static_cast<std::size_t>(second % kRateSeconds);
    if (f.recentSecond[slot] != second) {
        f.recentSecond[slot] = second;
        f.recent[slot] = 0;
    }
    f.recent[slot]++;
}

void statsRecord(const char *text, std::size_t length) {
    if (!stats.keepRecords) return;
    if (stats.records.size() == kRecentRecords) stats.records.pop_front();
    stats.records.emplace_back(text, length);
}

// The last full seconds: the current one is still filling up, and its slot is the one of the
// oldest.
double statsRate(const FunctionStats &f, std::int64_t nowMs) {
    std::int64_t now = nowMs / 1000;
    std::uint64_t count = 0;
    for (std::int64_t i = 0; i < kRateSeconds; ++i) {
        std::int64_t second = f.recentSecond[i];
        if (second < now && second > now - kRateSeconds) count += f.recent[i];
    }
    return static_cast<double>(count) / (kRateSeconds - 1);
}
