// The records of an acquisition stream, byte for byte as docs/acquisition.md gives them: an 8-byte
// prefix (tag, payload length) and a little-endian payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Acquisition;

// How an acquisition ended, as the END record numbers it.
enum class EndReason : std::uint32_t { Done = 0, Stopped = 1, Overrun = 2, DeviceError = 3 };

constexpr std::size_t kRecordPrefixBytes = 8;
constexpr std::size_t kDataFieldsBytes = 16;  // first scan, count, zero
constexpr std::size_t kMaxDataSampleBytes = 65536;

// HEAD: what the samples are.
std::string headRecord(const Acquisition &a);

// The prefix and fields of a DATA record of count scans from scan `first` (scanBytes each),
// appended to out; the samples follow.
void appendDataStart(std::string &out, std::uint64_t first, std::uint32_t count,
                     std::size_t scanBytes);

// LOST: count scans from `first` were dropped for a reader that fell behind.
std::string lostRecord(std::uint64_t first, std::uint64_t count);

// END: the reason, the scans taken and lost in all, and the reason in words.
std::string endRecord(EndReason reason, std::uint64_t taken, std::uint64_t lost,
                      const std::string &text);
