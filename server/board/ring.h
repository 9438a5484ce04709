// A fixed-size ring of scans: the samples of one acquisition between the board and its reader.
// The writer never waits: when the ring is full the oldest scans are overwritten, and a reader
// that had not taken them learns it from oldest().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SampleRing {
   public:
    // Room for capacityScans scans of scanBytes bytes each, allocated once.
    SampleRing(std::size_t capacityScans, std::size_t scanBytes);

    // Appends count whole scans; the oldest are overwritten when there is no room.
    void append(const unsigned char *scans, std::size_t count);

    // Scans appended since the start: the index the next scan will have.
    std::uint64_t written() const { return written_; }
    // The index of the oldest scan still held.
    std::uint64_t oldest() const { return written_ > capacity_ ? written_ - capacity_ : 0; }
    std::size_t capacity() const { return capacity_; }
    std::size_t scanBytes() const { return scanBytes_; }

    // Copies count scans from index `from` into out; they must be held (oldest() <= from and
    // from + count <= written()).
    void copy(std::uint64_t from, std::size_t count, unsigned char *out) const;

   private:
    std::vector<unsigned char> bytes_;
    std::size_t capacity_;
    std::size_t scanBytes_;
    std::uint64_t written_ = 0;
};
