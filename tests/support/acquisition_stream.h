// The acquisition stream's bytes made by hand, for scripted servers that play a stream (good or
// hostile) to a client: the reply's start, and the HEAD, DATA, LOST and END records.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace morvatest::acq {

// The plain reply's head and the status token of a stream.
inline const std::string kStreamStart = "HTTP/1.0 200 OK\n\n0\n\n";

inline void put(std::string &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

inline void putDouble(std::string &out, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put(out, bits, 8);
}

inline std::string record(const std::string &tag, const std::string &payload) {
    std::string out = tag;
    put(out, payload.size(), 4);
    return out + payload;
}

// A header's fields, with the simulated board's range 0 and 1000 scans per second by default.
struct Head {
    uint16_t version = 1;
    uint16_t device = 0;
    uint16_t subdevice = 0;
    uint16_t range = 0;
    uint32_t maxdata = 65535;
    uint8_t sampleBytes = 2;
    uint8_t unit = 0;
    uint32_t convertNs = 0;
    double min = -10;
    double max = 10;
    double rate = 1000;
    double rateAsked = 1000;
    uint64_t periodNs = 1000000;
    uint64_t samples = 0;
    int64_t t0Ns = 1700000000000000000;
    std::vector<uint16_t> channels{2};
};

inline std::string head(const Head &h) {
    std::string p;
    put(p, h.version, 2);
    put(p, h.channels.size(), 2);
    put(p, h.device, 2);
    put(p, h.subdevice, 2);
    put(p, h.range, 2);
    put(p, 0, 2);
    put(p, h.maxdata, 4);
    put(p, h.sampleBytes, 1);
    put(p, h.unit, 1);
    put(p, 0, 2);
    put(p, h.convertNs, 4);
    putDouble(p, h.min);
    putDouble(p, h.max);
    putDouble(p, h.rate);
    putDouble(p, h.rateAsked);
    put(p, h.periodNs, 8);
    put(p, h.samples, 8);
    put(p, static_cast<uint64_t>(h.t0Ns), 8);
    for (uint16_t c : h.channels) put(p, c, 2);
    return record("HEAD", p);
}

// count scans from first; samples (count × K of them) of `bytes` bytes each.
inline std::string data(uint64_t first, uint32_t count, const std::vector<uint32_t> &samples,
                        int bytes = 2) {
    std::string p;
    put(p, first, 8);
    put(p, count, 4);
    put(p, 0, 4);
    for (uint32_t s : samples) put(p, s, bytes);
    return record("DATA", p);
}

inline std::string lost(uint64_t first, uint64_t count) {
    std::string p;
    put(p, first, 8);
    put(p, count, 8);
    return record("LOST", p);
}

inline std::string end(uint32_t reason, uint64_t taken, uint64_t lostInAll,
                       const std::string &text) {
    std::string p;
    put(p, reason, 4);
    put(p, 0, 4);
    put(p, taken, 8);
    put(p, lostInAll, 8);
    return record("END ", p + text);
}

}  // namespace morvatest::acq
