// What the acquisition tests share.
#include "acquire_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include "board_values.h"
#include "morva_server.h"

namespace morvatest {

namespace {

std::uint64_t le(const std::string &p, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[at + i]);
    return v;
}

double f64(const std::string &p, std::size_t at) {
    std::uint64_t bits = le(p, at, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

AcqHead headOf(const std::string &p) {
    AcqHead h;
    h.version = static_cast<unsigned>(le(p, 0, 2));
    h.channelCount = static_cast<unsigned>(le(p, 2, 2));
    h.device = static_cast<unsigned>(le(p, 4, 2));
    h.subdevice = static_cast<unsigned>(le(p, 6, 2));
    h.range = static_cast<unsigned>(le(p, 8, 2));
    h.maxdata = static_cast<std::uint32_t>(le(p, 12, 4));
    h.sampleBytes = static_cast<unsigned>(le(p, 16, 1));
    h.unit = static_cast<unsigned>(le(p, 17, 1));
    h.convertNs = static_cast<std::uint32_t>(le(p, 20, 4));
    h.min = f64(p, 24);
    h.max = f64(p, 32);
    h.rate = f64(p, 40);
    h.asked = f64(p, 48);
    h.periodNs = le(p, 56, 8);
    h.samples = le(p, 64, 8);
    h.t0 = static_cast<std::int64_t>(le(p, 72, 8));
    for (unsigned i = 0; i < h.channelCount && 80 + 2 * i + 2 <= p.size(); ++i)
        h.channels.push_back(static_cast<unsigned>(le(p, 80 + 2 * i, 2)));
    return h;
}

const double kFixedVolts[] = {0.0,  1.0, -1.0, 2.5, -2.5, 3.3,  4.5,
                              -4.5, 7.5, -7.5, 9.0, 10.0, -12.0};

}  // namespace

void AcqStream::add(const AcqRecord &r) {
    const std::string &p = r.payload;
    if (haveEnd) problems.push_back("a record after END: " + r.tag);
    if (r.tag == "HEAD") {
        if (haveHead) problems.push_back("a second HEAD");
        head = headOf(p);
        haveHead = true;
        if (p.size() != 80 + 2 * head.channelCount) problems.push_back("HEAD of a wrong length");
        return;
    }
    if (!haveHead) problems.push_back(r.tag + " before HEAD");
    std::uint64_t expected = scanIndex.empty() ? 0 : scanIndex.back() + 1;
    if (!lost.empty() && (scanIndex.empty() || lost.back().first >= expected))
        expected = lost.back().first + lost.back().second;
    if (r.tag == "DATA") {
        std::uint64_t first = le(p, 0, 8);
        std::uint64_t count = le(p, 8, 4);
        std::size_t scanBytes = head.channelCount * head.sampleBytes;
        if (count == 0 || p.size() != 16 + count * scanBytes || le(p, 12, 4) != 0)
            problems.push_back("DATA of a wrong length");
        if (first != expected)
            problems.push_back("DATA from scan " + std::to_string(first) + " where " +
                               std::to_string(expected) + " was next");
        for (std::uint64_t i = 0; i < count && 16 + (i + 1) * scanBytes <= p.size(); ++i) {
            scanIndex.push_back(first + i);
            for (unsigned c = 0; c < head.channelCount; ++c)
                samples.push_back(
                    static_cast<std::uint32_t>(le(p, 16 + i * scanBytes + c * head.sampleBytes,
                                                  static_cast<int>(head.sampleBytes))));
        }
    } else if (r.tag == "LOST") {
        std::uint64_t first = le(p, 0, 8), count = le(p, 8, 8);
        if (p.size() != 16 || count == 0) problems.push_back("LOST of a wrong form");
        if (first != expected)
            problems.push_back("LOST from scan " + std::to_string(first) + " where " +
                               std::to_string(expected) + " was next");
        lost.push_back({first, count});
    } else if (r.tag == "END ") {
        haveEnd = true;
        endReason = static_cast<std::uint32_t>(le(p, 0, 4));
        endTaken = le(p, 8, 8);
        endLost = le(p, 16, 8);
        endText = p.substr(24);
    } else {
        problems.push_back("unknown tag '" + r.tag + "'");
    }
}

bool AcqReader::fill(std::size_t need, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (buf_.size() < need && !eof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            break;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return buf_.size() >= need;
}

bool AcqReader::start(int timeoutMs, bool httpBody) {
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
        std::size_t plain = buf_.find("\n\n"), http = buf_.find("\r\n\r\n");
        if (http != std::string::npos && (plain == std::string::npos || http < plain))
            end = http + 4;
        else if (plain != std::string::npos)
            end = plain + 2;
        if (end == std::string::npos && !fill(buf_.size() + 1, timeoutMs)) return false;
    }
    head_ = buf_.substr(0, end);
    buf_.erase(0, end);
    if (httpBody) return true;
    if (!fill(3, timeoutMs)) return false;
    status_ = buf_.substr(0, 3);
    buf_.erase(0, 3);
    if (status_ != "0\n\n") {
        while (!eof_ && fill(buf_.size() + 1, timeoutMs)) {
        }
        refusal_ = buf_;
        buf_.clear();
    }
    return true;
}

bool AcqReader::next(AcqRecord &r, int timeoutMs) {
    if (!fill(8, timeoutMs)) return false;
    std::size_t length = static_cast<std::size_t>(le(buf_, 4, 4));
    if (!fill(8 + length, timeoutMs)) return false;
    r.tag = buf_.substr(0, 4);
    r.payload = buf_.substr(8, length);
    buf_.erase(0, 8 + length);
    return true;
}

bool AcqReader::readAll(AcqStream &s, int timeoutMs) {
    AcqRecord r;
    while (!s.haveEnd) {
        if (!next(r, timeoutMs)) return eof_;
        s.add(r);
    }
    return true;
}

bool AcqReader::closed(int timeoutMs) {
    return !fill(buf_.size() + 1, timeoutMs) && eof_;
}

std::uint32_t boardSample(std::uint64_t k, std::uint64_t periodNs, unsigned channel,
                          unsigned range) {
    double volts = 0;
    if (channel == 2) {
        constexpr std::uint64_t kSecondNs = 1000000000;
        std::uint64_t phaseNs = (k % kSecondNs) * (periodNs % kSecondNs) % kSecondNs;
        volts = 5.0 * std::sin(2.0 * M_PI * (static_cast<double>(phaseNs) / 1e9));
    } else if (channel >= 3) {
        volts = kFixedVolts[channel - 3];
    } else {
        volts = toPhysNumber(32768, kOutputRange);
    }
    return fromPhys(volts, kInputRanges[range]);
}

int sendRequest(int port, const std::string &text) {
    int fd = connectLoopback(port);
    if (fd < 0) return -1;
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

long residentKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace morvatest
