// The records of an acquisition stream.
#include "stream_records.h"

#include <cstring>

#include "acquisition.h"

namespace {

// Shifts put the lowest byte first whatever the host's byte order: 258 in 4 bytes is 02 01 00 00.
// Bits above the given width are dropped.
void putLe(std::string &out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xffu);
}

void putF64(std::string &out, double value) {
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof value, "a double is 64 bits");
    std::memcpy(&bits, &value, sizeof bits);
    putLe(out, bits, 8);
}

void putPrefix(std::string &out, const char *tag, std::size_t length) {
    // Exactly four characters are read, hence the space that fills up "END ".
    out.append(tag, 4);
    putLe(out, length, 4);
}

}  // namespace

std::string headRecord(const Acquisition &a) {
    const AcquisitionRequest &rq = a.request();
    // The fields are made first because the prefix needs their length, which varies with the
    // channels: 80 bytes and 2 for each channel, so 88 for four.
    std::string fields;
    putLe(fields, 1, 2);  // format version
    putLe(fields, rq.channels.size(), 2);
    putLe(fields, rq.device, 2);
    putLe(fields, rq.subdevice, 2);
    putLe(fields, rq.range, 2);
    putLe(fields, 0, 2);
    putLe(fields, a.maxdata(), 4);
    putLe(fields, a.sampleBytes(), 1);
    putLe(fields, a.range().unit, 1);
    putLe(fields, 0, 2);
    putLe(fields, a.convertNs(), 4);
    putF64(fields, a.range().min);
    putF64(fields, a.range().max);
    putF64(fields, a.rateSet());
    putF64(fields, rq.rate);
    putLe(fields, a.periodNs(), 8);
    putLe(fields, rq.scans, 8);
    putLe(fields, static_cast<std::uint64_t>(a.firstScanUnixNs()), 8);
    for (unsigned c : rq.channels) putLe(fields, c, 2);
    std::string record;
    putPrefix(record, "HEAD", fields.size());
    return record + fields;
}

void appendDataStart(std::string &out, std::uint64_t first, std::uint32_t count,
                     std::size_t scanBytes) {
    // The length already counts the samples, which the caller must append right after, exactly
    // count * scanBytes bytes, or the reader would look for the next record in the wrong place.
    // 100 scans of 8 bytes give 816.
    putPrefix(out, "DATA", kDataFieldsBytes + count * scanBytes);
    putLe(out, first, 8);
    putLe(out, count, 4);
    // Fills the fields up to kDataFieldsBytes: 8 + 4 + 4.
    putLe(out, 0, 4);
}

std::string lostRecord(std::uint64_t first, std::uint64_t count) {
    std::string record;
    putPrefix(record, "LOST", 16);
    putLe(record, first, 8);
    putLe(record, count, 8);
    return record;
}

std::string endRecord(EndReason reason, std::uint64_t taken, std::uint64_t lost,
                      const std::string &text) {
    std::string record;
    // 24 is the fixed part, 4 + 4 + 8 + 8. The text has no terminator: its length is the payload's
    // less 24.
    putPrefix(record, "END ", 24 + text.size());
    putLe(record, static_cast<std::uint32_t>(reason), 4);
    putLe(record, 0, 4);
    putLe(record, taken, 8);
    putLe(record, lost, 8);
    return record + text;
}
