// Checking the acquisition stream record by record: the header against the request, the scans'
// order (each data or lost record starts where the one before ended), the end's totals.
#include "acquire_stream.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace questa {

namespace {

// Parses a stream of tagged little-endian records and accepts them only in a consistent order. A
// StreamChecker holds the state: one header must come first and match the request, data and lost
// records then advance next_, and an end record closes the stream. Each call to take handles one
// record and passes it to the method for its tag, which fills the event and the shared info_.
// convertSamples is separate and relies on the limits that the header check has put into info.
constexpr uint32_t kHeadFixed = 80;
constexpr uint32_t kDataFixed = 16;
constexpr uint32_t kLostFixed = 16;
constexpr uint32_t kEndFixed = 24;

uint16_t u16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t u32(const unsigned char *p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted left by 24 does not
    // fit a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t u64(const unsigned char *p) {
    return static_cast<uint64_t>(u32(p)) | static_cast<uint64_t>(u32(p + 4)) << 32;
}

double f64(const unsigned char *p) {
    uint64_t bits = u64(p);
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Always returns false, so a check can write its reason and leave in one statement.
bool fail(char *why, const char *text) {
    snprintf(why, QUESTA_BUFFER_SIZE, "%s", text);
    return false;
}

}  // namespace

// ask is copied but its channels pointer is not, so that array must live until the header has been
// checked. info is held by reference, and its lost count is only ever added to here, so it must
// start at zero.
StreamChecker::StreamChecker(const AcquisitionAsk &ask, QuestaAcquisition &info)
    : ask_(ask), info_(info) {}

bool StreamChecker::take(const char *tag, const unsigned char *payload, uint32_t length,
                         StreamEvent &event, char *why) {
    event = StreamEvent();
    if (ended_) return fail(why, "a record after the end record");
    const bool known = memcmp(tag, "HEAD", 4) == 0 || memcmp(tag, "DATA", 4) == 0 ||
                       memcmp(tag, "LOST", 4) == 0 || memcmp(tag, "END ", 4) == 0;
    // The event keeps kind kSkipped and no state changes, so such a record may even come before
    // the header, though not after the end.
    if (!known) return true;  // a later version's record: skipped by its length
    if (memcmp(tag, "HEAD", 4) == 0) {
        event.kind = StreamEvent::kHead;
        if (headed_) return fail(why, "a second header record");
        return head(payload, length, why);
    }
    if (!headed_) {
        snprintf(why, QUESTA_BUFFER_SIZE, "a %.4s record before the header", tag);
        return false;
    }
    if (memcmp(tag, "DATA", 4) == 0) return data(payload, length, event, why);
    if (memcmp(tag, "LOST", 4) == 0) return lost(payload, length, event, why);
    return end(payload, length, event, why);
}

bool StreamChecker::head(const unsigned char *p, uint32_t length, char *why) {
    if (length < kHeadFixed) return fail(why, "a header record too short for its fields");
    const int k = u16(p + 2);
    if (u16(p) < 1) return fail(why, "a header of format version 0");
    // k is bounded before the list is read: it must fit channelList, and the payload must hold two
    // bytes per channel. Three channels need 80 + 6 = 86 bytes.
    if (k < 1 || k > QUESTA_ACQUIRE_MAX_CHANNELS || length < kHeadFixed + 2u * k)
        return fail(why, "a header whose channel count does not fit it");
    // The fields are stored before they are checked, so after a refusal info_ holds the rejected
    // header's values while headed_ stays false.
    QuestaAcquisition &h = info_;
    h.channels = k;
    h.device = u16(p + 4);
    h.subdevice = u16(p + 6);
    h.range = u16(p + 8);
    h.maxdata = u32(p + 12);
    h.sampleBytes = p[16];
    h.unit = p[17];
    h.convertPeriodNs = u32(p + 20);
    h.rangeMin = f64(p + 24);
    h.rangeMax = f64(p + 32);
    h.rate = f64(p + 40);
    h.rateAsked = f64(p + 48);
    h.periodNs = u64(p + 56);
    h.samplesAsked = u64(p + 64);
    h.t0Ns = static_cast<long long>(u64(p + 72));
    for (int c = 0; c < k; ++c) h.channelList[c] = u16(p + kHeadFixed + 2 * c);
    if (h.sampleBytes != 2 && h.sampleBytes != 4)
        return fail(why, "a header with samples of neither 2 nor 4 bytes");
    if (h.maxdata == 0 || (h.sampleBytes == 2 && h.maxdata > 0xFFFF))
        return fail(why, "a header whose maxdata does not fit its samples");
    // The difference is tested as well as the order: it is not finite when a bound is infinite or
    // NaN, or when two finite bounds lie too far apart for a double.
    if (!std::isfinite(h.rangeMax - h.rangeMin) || !(h.rangeMin < h.rangeMax))
        return fail(why, "a header whose range is no interval");
    // Written as a negation so that a NaN rate is refused too.
    if (h.periodNs == 0 || !(h.rate > 0)) return fail(why, "a header without a scan period");
    bool same = h.device == ask_.device && h.subdevice == ask_.subdevice && h.range == ask_.range &&
                k == ask_.n && h.samplesAsked == ask_.samples;
    // same already includes k == ask_.n, so the loop never reads past the caller's channel list.
    for (int c = 0; same && c < k; ++c) same = h.channelList[c] == ask_.channels[c];
    if (!same) return fail(why, "a header that describes another acquisition than the one asked");
    headed_ = true;
    return true;
}

// A record of count scans from first must start where the stream stands and, for N samples,
// stay within them.
bool StreamChecker::inOrder(const char *what, unsigned long long first, unsigned long long count,
                            char *why) {
    if (count == 0) {
        snprintf(why, QUESTA_BUFFER_SIZE, "a %s record of no scans", what);
        return false;
    }
    if (first != next_) {
        snprintf(why, QUESTA_BUFFER_SIZE, "a %s record from scan %llu where scan %llu was due",
                 what, first, next_);
        return false;
    }
    // Without this next_ could wrap round to a small index and let old scans pass as new.
    if (count > ~0ull - first) {
        snprintf(why, QUESTA_BUFFER_SIZE, "a %s record past the last scan index", what);
        return false;
    }
    // count is compared first so that the subtraction cannot wrap. With 1000 samples asked, 100
    // scans from 900 pass (900 > 900 is false), while 101 from 900 fail (900 > 899).
    if (ask_.samples != 0 && (count > ask_.samples || first > ask_.samples - count)) {
        snprintf(why, QUESTA_BUFFER_SIZE, "a %s record past the %llu scans asked for", what,
                 ask_.samples);
        return false;
    }
    next_ = first + count;
    return true;
}

bool StreamChecker::data(const unsigned char *p, uint32_t length, StreamEvent &event, char *why) {
    if (length < kDataFixed) return fail(why, "a data record too short for its fields");
    event.kind = StreamEvent::kData;
    event.first = u64(p);
    event.count = u32(p + 8);
    // Computed in 64 bits, so a large count cannot wrap to a small size and pass the length test.
    // Ten scans of 3 channels at 2 bytes need 60 bytes after the fixed part.
    const unsigned long long bytes =
        event.count * static_cast<unsigned long long>(info_.channels * info_.sampleBytes);
    if (bytes > length - kDataFixed) return fail(why, "a data record shorter than its scans");
    // Points into the payload without copying, so the samples last only as long as the caller's
    // buffer.
    event.samples = p + kDataFixed;
    return inOrder("data", event.first, event.count, why);
}

bool StreamChecker::lost(const unsigned char *p, uint32_t length, StreamEvent &event, char *why) {
    if (length < kLostFixed) return fail(why, "a lost record too short for its fields");
    event.kind = StreamEvent::kLost;
    event.first = u64(p);
    event.count = u64(p + 8);
    if (!inOrder("lost", event.first, event.count, why)) return false;
    lostInRecords_ += event.count;
    info_.lost += event.count;
    return true;
}

bool StreamChecker::end(const unsigned char *p, uint32_t length, StreamEvent &event, char *why) {
    if (length < kEndFixed) return fail(why, "an end record too short for its fields");
    event.kind = StreamEvent::kEnd;
    const uint32_t reason = u32(p);
    const unsigned long long taken = u64(p + 8);
    const unsigned long long lostTotal = u64(p + 16);
    event.text = reinterpret_cast<const char *>(p + kEndFixed);
    event.textLength = length - kEndFixed;
    // Compared with lostInRecords_, the sum of the lost records alone, and not with info_.lost,
    // which the caller owns and which grows again below.
    if (lostTotal != lostInRecords_) {
        snprintf(why, QUESTA_BUFFER_SIZE,
                 "an end record that counts %llu scans lost where the lost records said %llu",
                 lostTotal, lostInRecords_);
        return false;
    }
    // next_ counts the scans delivered plus those reported lost, so the total taken cannot be
    // lower. Here next_ is at least 1, which keeps next_ - 1 in the message from wrapping.
    if (taken < next_) {
        snprintf(why, QUESTA_BUFFER_SIZE,
                 "an end record that counts %llu scans taken after scan %llu came", taken,
                 next_ - 1);
        return false;
    }
    // Only reason 0 demands the full number of scans; a continuous acquisition has no number to
    // meet.
    if (reason == 0 && ask_.samples != 0 && taken != ask_.samples) {
        snprintf(why, QUESTA_BUFFER_SIZE, "an end record that says done after %llu of %llu scans",
                 taken, ask_.samples);
        return false;
    }
    // Scans the board took that neither came nor were said lost: lost all the same.
    info_.lost += taken - next_;
    // With taken at 1000 and next_ at 990, the 10 scans missing at the tail have just been added
    // to lost.
    info_.taken = taken;
    // Clamped so that a reason above the int range stays positive.
    info_.endReason = reason > 0x7fffffff ? 0x7fffffff : static_cast<int>(reason);
    ended_ = true;
    return true;
}

// count is in single samples, scans times channels, and both outputs need that many entries. On
// false, the entries before the offending sample have already been written.
bool convertSamples(const QuestaAcquisition &info, const unsigned char *samples, size_t count,
                    unsigned int *raw, double *values) {
    const double span = info.rangeMax - info.rangeMin;
    // Held as a double so that s / maxdata is not an integer division. With maxdata 4095 and a
    // range of -10 to 10, sample 4095 gives 1 * 20 - 10 = 10 and sample 0 gives -10.
    const double maxdata = info.maxdata;
    for (size_t i = 0; i < count; ++i) {
        unsigned int s = info.sampleBytes == 2 ? u16(samples + 2 * i) : u32(samples + 4 * i);
        if (s > info.maxdata) return false;
        raw[i] = s;
        // Comedi's own order of operations, so that a value agrees to the last bit with the
        // server's conversion of the same sample.
        values[i] = s / maxdata * span + info.rangeMin;
    }
    return true;
}

}  // namespace questa
