// The acquisition stream's records taken apart and checked against what was asked and what came
// before them: no I/O here, so that every rule can be tried on bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "questa.h"

namespace questa {

constexpr size_t kRecordPrefix = 8;  // tag and payload length
// No record of the format comes near this; a longer one is taken for a broken stream rather than
// read into memory.
constexpr uint32_t kMaxRecordPayload = 1u << 20;

// What the caller asked for: the stream's header must describe exactly this acquisition.
struct AcquisitionAsk {
    int device;
    int subdevice;
    int range;
    int n;
    const int *channels;
    unsigned long long samples;  // per channel; 0 continuous
};

// One record, checked. Data: count scans from first, their samples in `samples` (count × K of
// info.sampleBytes bytes each, little-endian). Lost: count scans from first dropped. End: the
// reason's text (not NUL-terminated). Skipped: a tag this reader does not know.
struct StreamEvent {
    enum Kind { kHead, kData, kLost, kEnd, kSkipped } kind = kSkipped;
    unsigned long long first = 0;
    unsigned long long count = 0;
    const unsigned char *samples = nullptr;
    const char *text = nullptr;
    size_t textLength = 0;
};

class StreamChecker {
   public:
    // info receives the header, the lost scans and the end as their records come.
    StreamChecker(const AcquisitionAsk &ask, QuestaAcquisition &info);

    // Takes the record with this tag (4 bytes) and payload. False, with the reason in why
    // (QUESTA_BUFFER_SIZE bytes), when it breaks the format or does not follow the records
    // before it.
    bool take(const char *tag, const unsigned char *payload, uint32_t length, StreamEvent &event,
              char *why);

    bool ended() const { return ended_; }
    bool headed() const { return headed_; }
    unsigned long long next() const { return next_; }  // index of the next scan expected

   private:
    bool head(const unsigned char *p, uint32_t length, char *why);
    bool data(const unsigned char *p, uint32_t length, StreamEvent &event, char *why);
    bool lost(const unsigned char *p, uint32_t length, StreamEvent &event, char *why);
    bool end(const unsigned char *p, uint32_t length, StreamEvent &event, char *why);
    bool inOrder(const char *what, unsigned long long first, unsigned long long count, char *why);

    AcquisitionAsk ask_;
    QuestaAcquisition &info_;
    bool headed_ = false;
    bool ended_ = false;
    unsigned long long next_ = 0;
    unsigned long long lostInRecords_ = 0;
};

// The samples of a data record as numbers (raw) and in the range's unit (values), count of them.
// False when one lies above maxdata (no board sends that).
bool convertSamples(const QuestaAcquisition &info, const unsigned char *samples, size_t count,
                    unsigned int *raw, double *values);

}  // namespace questa
