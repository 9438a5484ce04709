// What the acquisition tests share: a reader of the stream's records from a socket, the stream's
// fields, and the samples the simulated board takes, computed here with the Comedi library.
#pragma once

#include <comedilib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morvatest {

struct AcqHead {
    unsigned version = 0, channelCount = 0, device = 0, subdevice = 0, range = 0;
    std::uint32_t maxdata = 0, convertNs = 0;
    unsigned sampleBytes = 0, unit = 0;
    double min = 0, max = 0, rate = 0, asked = 0;
    std::uint64_t periodNs = 0, samples = 0;
    std::int64_t t0 = 0;
    std::vector<unsigned> channels;
};

// One record as it came: its tag and payload.
struct AcqRecord {
    std::string tag;
    std::string payload;
};

// The records of a stream, taken apart, with every check of their order made on the way.
struct AcqStream {
    AcqHead head;
    bool haveHead = false;
    std::vector<std::uint64_t> scanIndex;  // the index of each scan received, in order
    std::vector<std::uint32_t> samples;    // channelCount per scan
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lost;  // LOST records: first, count
    bool haveEnd = false;
    std::uint32_t endReason = 0;
    std::uint64_t endTaken = 0, endLost = 0;
    std::string endText;
    std::vector<std::string> problems;  // what breaks the format: empty for a sound stream

    // Takes one record in.
    void add(const AcqRecord &r);
    std::uint64_t scans() const { return scanIndex.size(); }
    std::uint32_t sample(std::size_t scan, unsigned slot) const {
        return samples[scan * head.channelCount + slot];
    }
};

// Reads a reply from a socket: its head up to the empty line, the 3-byte status token, then the
// stream's records one by one (or, after "1\n\n", the refusal's text).
class AcqReader {
   public:
    // fd < 0: the reply is `already`, whole.
    explicit AcqReader(int fd, std::string already = "")
        : fd_(fd), buf_(std::move(already)), eof_(fd < 0) {}
    // The head and status; false when the connection ended first. After status "1\n\n",
    // refusal() holds the text to the end of the connection. httpBody: the HTTP port's, whose
    // body is the stream alone.
    bool start(int timeoutMs, bool httpBody = false);
    const std::string &head() const { return head_; }
    const std::string &status() const { return status_; }
    const std::string &refusal() const { return refusal_; }
    // The next record, or false at the end of the connection or after timeoutMs.
    bool next(AcqRecord &r, int timeoutMs);
    // Records into s until the END record or the end of the connection; false on a timeout.
    bool readAll(AcqStream &s, int timeoutMs);
    // Whether the connection has ended after the records read (waits at most timeoutMs).
    bool closed(int timeoutMs);

   private:
    bool fill(std::size_t need, int timeoutMs);
    int fd_;
    std::string buf_;
    std::string head_, status_, refusal_;
    bool eof_ = false;
};

// The sample the simulated board takes in scan k, scans periodNs apart, of a channel in a range
// (analog outputs at their start, 0 V).
std::uint32_t boardSample(std::uint64_t k, std::uint64_t periodNs, unsigned channel,
                          unsigned range);

// Connects, sends text, and returns the socket (-1 on failure).
int sendRequest(int port, const std::string &text);

// The resident size of a process, in kB.
long residentKb(int pid);

}  // namespace morvatest
