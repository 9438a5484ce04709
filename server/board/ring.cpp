// A fixed-size ring of scans.
#include "ring.h"

#include <algorithm>
#include <cstring>

// Keeps scans in one flat buffer, where scan number n sits in slot n % capacity_. append advances
// written_ and overwrites the oldest scans; copy reads by scan number and checks nothing, so
// callers must ask only for scans still held.
SampleRing::SampleRing(std::size_t capacityScans, std::size_t scanBytes)
    : bytes_(capacityScans * scanBytes), capacity_(capacityScans), scanBytes_(scanBytes) {}

void SampleRing::append(const unsigned char *scans, std::size_t count) {
    // Of more than the ring holds, only the last capacity_ scans can be kept.
    if (count > capacity_) {
        scans += (count - capacity_) * scanBytes_;
        // Skipped scans still count, which keeps the numbering true.
        written_ += count - capacity_;
        count = capacity_;
    }
    while (count > 0) {
        std::size_t at = static_cast<std::size_t>(written_ % capacity_);
        // Stops at the buffer's end: with capacity 8, slot 6 and 5 scans, runs are 2, then 3.
        std::size_t run = std::min(count, capacity_ - at);
        std::memcpy(bytes_.data() + at * scanBytes_, scans, run * scanBytes_);
        scans += run * scanBytes_;
        written_ += run;
        count -= run;
    }
}

void SampleRing::copy(std::uint64_t from, std::size_t count, unsigned char *out) const {
    while (count > 0) {
        std::size_t at = static_cast<std::size_t>(from % capacity_);
        std::size_t run = std::min(count, capacity_ - at);
        std::memcpy(out, bytes_.data() + at * scanBytes_, run * scanBytes_);
        out += run * scanBytes_;
        from += run;
        count -= run;
    }
}
