// What the server has done since it started.
#include "stats.h"

#include <string_view>

Stats stats;

const char *const kOutcomeNames[kOutcomeCount] = {"ok", "failed", "no_reply"};

const char *const kHttpRefusals[] = {
    "denied",         // outside the allowlist
    "descriptors",    // the server's descriptors are spoken for
    "port_full",      // as many connections as the port takes
    "peer_limit",     // as many connections as one peer address may have
    "evicted",        // waiting for its request, closed to make room for a newer connection
    "read_deadline",  // no complete request in time
    "input_cap",      // kept sending after its request
};
const std::size_t kHttpRefusalCount = sizeof kHttpRefusals / sizeof kHttpRefusals[0];

namespace {

constexpr std::int64_t kRateSeconds = sizeof(FunctionStats{}.recent) / sizeof(std::uint64_t);

}  // namespace

void statsRequest(const char *function, char status, double seconds, std::int64_t nowMs) {
    auto found = stats.functions.find(std::string_view(function));
    if (found == stats.functions.end()) found = stats.functions.emplace(function, FunctionStats{}).first;
    FunctionStats &f = found->second;
    f.byStatus[status == '0' ? kOk : status == '1' ? kFailed : kNoReply]++;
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

void statsHttpReply(const char *path, int code) { stats.httpReplies[{path, code}]++; }

void statsHttpRefused(const char *reason) {
    auto found = stats.httpRefused.find(std::string_view(reason));
    if (found == stats.httpRefused.end()) found = stats.httpRefused.emplace(reason, 0).first;
    found->second++;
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
