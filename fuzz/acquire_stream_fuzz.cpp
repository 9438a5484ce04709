// Fuzz target: the client's check of an acquisition stream, record by record, on arbitrary
// records after an arbitrary request.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "acquire_stream.h"
#include "fuzz_support.h"

namespace {

uint32_t u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What holds of every record the checker accepts.
void checkAccepted(const questa::StreamChecker &checker, const QuestaAcquisition &info,
                   const questa::StreamEvent &event, const uint8_t *payload, uint32_t length,
                   unsigned long long before, unsigned long long samples,
                   unsigned long long &lostSeen) {
    FUZZ_CHECK(checker.next() >= before);
    FUZZ_CHECK(samples == 0 || checker.next() <= samples);
    if (event.kind == questa::StreamEvent::kLost) lostSeen += event.count;
    if (event.kind != questa::StreamEvent::kData) return;
    FUZZ_CHECK(event.count >= 1 && event.first == before && checker.next() == before + event.count);
    const size_t count = event.count * static_cast<size_t>(info.channels);
    const unsigned char *end = event.samples + count * static_cast<size_t>(info.sampleBytes);
    FUZZ_CHECK(event.samples >= payload && end <= payload + length);
    std::vector<unsigned int> raw(count);
    std::vector<double> values(count);
    if (!questa::convertSamples(info, event.samples, count, raw.data(), values.data())) return;
    // Within the range, give or take the rounding of the conversion's three operations.
    const double slack = 4 * DBL_EPSILON * (std::fabs(info.rangeMin) + std::fabs(info.rangeMax));
    for (size_t i = 0; i < count; ++i) {
        FUZZ_CHECK(raw[i] <= info.maxdata);
        FUZZ_CHECK(values[i] >= info.rangeMin - slack && values[i] <= info.rangeMax + slack);
    }
}

}  // namespace

// Layout: one byte for the channels asked (1 to 16, channels 0 to n-1 of device 0, subdevice 0,
// range 0), one for the samples asked (0: continuous), then the records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1u << 21)) return 0;
    const int n = data[0] % QUESTA_ACQUIRE_MAX_CHANNELS + 1;
    int channels[QUESTA_ACQUIRE_MAX_CHANNELS];
    for (int c = 0; c < n; ++c) channels[c] = c;
    const questa::AcquisitionAsk ask{0, 0, 0, n, channels, data[1]};
    QuestaAcquisition info{};
    questa::StreamChecker checker(ask, info);
    char why[QUESTA_BUFFER_SIZE];
    unsigned long long lostSeen = 0;
    size_t at = 2;
    while (size - at >= questa::kRecordPrefix) {
        const uint32_t length = u32(data + at + 4);
        if (length > questa::kMaxRecordPayload || length > size - at - questa::kRecordPrefix)
            break;  // the reader refuses the first, waits for the rest of the second
        const uint8_t *payload = data + at + questa::kRecordPrefix;
        const bool wasEnded = checker.ended();
        const unsigned long long before = checker.next();
        questa::StreamEvent event;
        why[0] = '\0';
        const bool ok =
            checker.take(reinterpret_cast<const char *>(data + at), payload, length, event, why);
        FUZZ_CHECK(!(wasEnded && ok));
        FUZZ_CHECK(ok || (why[0] != '\0' && memchr(why, '\0', sizeof why) != nullptr));
        if (!ok) break;
        checkAccepted(checker, info, event, payload, length, before, ask.samples, lostSeen);
        if (checker.ended()) {
            FUZZ_CHECK(info.taken >= checker.next());
            FUZZ_CHECK(info.lost == lostSeen + (info.taken - checker.next()));
        } else {
            FUZZ_CHECK(info.lost == lostSeen);
        }
        at += questa::kRecordPrefix + length;
    }
    return 0;
}
