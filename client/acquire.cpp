// Timed acquisition on a connection of its own: the request, the reply's head and status token,
// then the stream's records, read within their deadlines and handed over block by block.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquire_stream.h"
#include "deadline.h"
#include "questa.h"
#include "session_access.h"

namespace {

using questa::AcquisitionAsk;
using questa::Deadline;
using questa::StreamChecker;
using questa::StreamEvent;

constexpr size_t kHeadMax = 4096;  // the reply's head, up to its blank line
constexpr size_t kFirstBuffer = 1 << 17;
constexpr size_t kStatusToken = 3;

// The acquisition's connection and the bytes read from it that are not taken yet.
class StreamConn {
   public:
    explicit StreamConn(int fd) : fd_(fd) {}
    ~StreamConn() {
        if (fd_ >= 0) close(fd_);
        free(buf_);
    }
    StreamConn(const StreamConn &) = delete;
    StreamConn &operator=(const StreamConn &) = delete;

    // Reads until want bytes are there: 1 they are, 0 the peer closed first, -1 a failure
    // (errno: ETIMEDOUT past the deadline, ENOMEM).
    int fill(size_t want, Deadline deadline);
    // Reads whatever comes before the deadline or the end: 1 more came, 0 end, -1 failure.
    int fillMore(Deadline deadline) { return fill(available() + 1, deadline); }
    const unsigned char *data() const { return buf_ + begin_; }
    size_t available() const { return end_ - begin_; }
    void take(size_t n) { begin_ += n; }
    int fd() const { return fd_; }

   private:
    bool makeRoom(size_t want);
    int fd_;
    unsigned char *buf_ = nullptr;
    size_t cap_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// Room for want bytes from begin_: what is left moves to the front, the buffer grows if needed.
bool StreamConn::makeRoom(size_t want) {
    if (begin_ + want <= cap_ && begin_ < cap_ / 2) return true;
    if (end_ > begin_) memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (want <= cap_) return true;
    size_t size = cap_ == 0 ? kFirstBuffer : cap_;
    while (size < want) size *= 2;
    auto *bigger = static_cast<unsigned char *>(realloc(buf_, size));
    if (bigger == nullptr) return false;
    buf_ = bigger;
    cap_ = size;
    return true;
}

int StreamConn::fill(size_t want, Deadline deadline) {
    if (!makeRoom(want)) {
        errno = ENOMEM;
        return -1;
    }
    while (end_ - begin_ < want) {
        // The clock is looked at before every read, so a peer that never pauses cannot hold
        // the call past its deadline.
        if (!questa::waitReady(fd_, POLLIN, deadline)) return -1;
        ssize_t n = recv(fd_, buf_ + end_, cap_ - end_, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        end_ += static_cast<size_t>(n);
    }
    return 1;
}

// The request path: comedi_acquire/DEVICE/SUBDEVICE/C,C,.../RANGE/RATE/SAMPLES.
bool requestPath(const AcquisitionAsk &ask, double rate, char *path, size_t size) {
    int at = snprintf(path, size, "comedi_acquire/%d/%d/", ask.device, ask.subdevice);
    for (int c = 0; c < ask.n; ++c)
        at += snprintf(path + at, size - static_cast<size_t>(at), c == 0 ? "%d" : ",%d",
                       ask.channels[c]);
    char rateText[64];
    // Shortest text that reads back as the same rate, whatever the host's locale.
    auto r = std::to_chars(rateText, rateText + sizeof rateText - 1, rate);
    *r.ptr = '\0';
    at += snprintf(path + at, size - static_cast<size_t>(at), "/%d/%s/%llu", ask.range, rateText,
                   ask.samples);
    return at > 0 && static_cast<size_t>(at) < size;
}

// One acquisition's run: its connection, what it was asked, the caller's callback and its
// deadlines.
struct Run {
    QuestaSession *session;
    const char *host;
    AcquisitionAsk ask;
    QuestaAcquisition &info;
    QuestaAcquisitionCallback callback;
    void *user;
    int exchangeMs;
    bool stopping = false;
    Deadline lastRecordMs = 0;  // when the record before the next one was handled
    Deadline endBy = 0;         // N samples: the whole stream's deadline; 0 continuous
    unsigned int *raw = nullptr;
    double *values = nullptr;
    size_t scratch = 0;
    ~Run() {
        free(raw);
        free(values);
    }
};

// The call's failure, told with the host and a detail; the session keeps 1023 characters of it.
int fail(Run &run, const char *fmt, const char *detail) {
    char text[2 * QUESTA_BUFFER_SIZE + 256];
    snprintf(text, sizeof text, fmt, run.host, detail);
    return questa::sessionFinish(run.session, -1, text);
}

// Where the head ends (just past its blank line); 0 while it has not ended.
size_t headLength(const unsigned char *p, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (p[i] == '\n' && p[i + 1] == '\n') return i + 2;
        if (i + 3 < n && memcmp(p + i, "\r\n\r\n", 4) == 0) return i + 4;
    }
    return 0;
}

// The server's refusal: the text after the status token, to the end of the connection.
int refusal(Run &run, StreamConn &conn, Deadline deadline) {
    int got;
    while ((got = conn.fillMore(deadline)) > 0 && conn.available() < QUESTA_BUFFER_SIZE) {
    }
    if (got < 0 && errno != ECONNRESET)
        return fail(run, "%.200s: the refusal's text did not come whole (%s)", strerror(errno));
    char text[QUESTA_BUFFER_SIZE];
    size_t n = conn.available() < sizeof text ? conn.available() : sizeof text - 1;
    memcpy(text, conn.data(), n);
    text[n] = '\0';
    return questa::sessionFinish(run.session, 1, text);
}

// The reply's head and status token: 0 a stream follows, else the call's result.
int replyStart(Run &run, StreamConn &conn, Deadline deadline) {
    size_t head = 0;
    while ((head = headLength(conn.data(), conn.available())) == 0) {
        if (conn.available() >= 5 && memcmp(conn.data(), "HTTP/", 5) != 0)
            return fail(run, "%.200s: malformed reply%s", "");
        if (conn.available() > kHeadMax)
            return fail(run, "%.200s: malformed reply%s", " (no end of its head)");
        int got = conn.fillMore(deadline);
        if (got == 0 && conn.available() == 0)
            return fail(run, "%.200s closed the connection without a reply%s", "");
        if (got == 0) return fail(run, "%.200s: malformed reply%s", " (cut short in its head)");
        if (got < 0) return fail(run, "%.200s: no reply (%s)", strerror(errno));
    }
    if (memcmp(conn.data(), "HTTP/", 5) != 0) return fail(run, "%.200s: malformed reply%s", "");
    conn.take(head);
    int got = conn.fill(kStatusToken, deadline);
    if (got < 0) return fail(run, "%.200s: no reply (%s)", strerror(errno));
    const unsigned char *t = conn.data();
    if (got == 0 || (t[0] != '0' && t[0] != '1') || t[1] != '\n' || t[2] != '\n')
        return fail(run, "%.200s: malformed reply%s", " (no whole status token after its head)");
    conn.take(kStatusToken);
    return t[0] == '0' ? 0 : refusal(run, conn, deadline);
}

// The deadline of the next record: the exchange time after the one before, and no later than
// the whole stream's deadline (which a stop replaces).
Deadline recordDeadline(const Run &run) {
    Deadline next = run.lastRecordMs + run.exchangeMs;
    return run.endBy != 0 && !run.stopping && run.endBy < next ? run.endBy : next;
}

// The stream's deadline, once its header has told the scan period: its length and the exchange
// time from now.
void setStreamDeadline(Run &run) {
    run.lastRecordMs = questa::nowMs();
    if (run.ask.samples == 0) return;
    double lengthMs = static_cast<double>(run.ask.samples) * run.info.periodNs / 1e6;
    run.endBy =
        lengthMs < 1e15 ? run.lastRecordMs + static_cast<Deadline>(lengthMs) + run.exchangeMs : 0;
}

bool scratchFor(Run &run, size_t count) {
    if (count <= run.scratch) return true;
    auto *raw = static_cast<unsigned int *>(realloc(run.raw, count * sizeof *run.raw));
    if (raw != nullptr) run.raw = raw;
    auto *values = static_cast<double *>(realloc(run.values, count * sizeof *run.values));
    if (values != nullptr) run.values = values;
    if (raw == nullptr || values == nullptr) return false;
    run.scratch = count;
    return true;
}

void askToStop(Run &run, int fd) {
    run.stopping = true;
    static const char kStop[] = "stop\n";
    // The server may have ended already; its end record is read all the same.
    questa::sendAll(fd, kStop, sizeof kStop - 1, questa::nowMs() + run.exchangeMs);
    shutdown(fd, SHUT_WR);
}

// Hands a block to the callback (unless a stop was asked) and keeps the stream's deadline clear
// of the time the callback took.
void handOver(Run &run, int fd, const QuestaAcquisitionBlock &block) {
    if (run.stopping) return;
    if (block.scans > 0) run.info.received += block.scans;
    Deadline before = questa::nowMs();
    int stop = run.callback(run.user, &run.info, &block);
    Deadline spent = questa::nowMs() - before;
    if (run.endBy != 0) run.endBy += spent;
    if (stop != 0) askToStop(run, fd);
}

// One checked record acted on: 0 go on, 1 the end came, -1 failed (message set).
int act(Run &run, StreamConn &conn, const StreamEvent &event) {
    QuestaAcquisitionBlock block{};
    if (event.kind == StreamEvent::kHead) {
        setStreamDeadline(run);
    } else if (event.kind == StreamEvent::kData) {
        size_t count = static_cast<size_t>(event.count) * static_cast<size_t>(run.info.channels);
        if (!scratchFor(run, count)) return fail(run, "%.200s: no memory for the samples%s", "");
        if (!questa::convertSamples(run.info, event.samples, count, run.raw, run.values))
            return fail(run, "%.200s: malformed stream: %s", "a sample above maxdata");
        block.first = event.first;
        block.scans = static_cast<unsigned int>(event.count);
        block.raw = run.raw;
        block.values = run.values;
        handOver(run, conn.fd(), block);
    } else if (event.kind == StreamEvent::kLost) {
        block.first = event.first;
        block.lost = event.count;
        handOver(run, conn.fd(), block);
    } else if (event.kind == StreamEvent::kEnd) {
        return 1;
    }
    return 0;
}

// How the end record ends the call: done, or stopped when asked, is success; anything else is
// the server's failure with its text. Lost scans are named either way.
int ended(Run &run, const StreamEvent &end) {
    char text[QUESTA_BUFFER_SIZE];
    int len = end.textLength < 900 ? static_cast<int>(end.textLength) : 900;
    int at = snprintf(text, sizeof text, "%.*s", len, end.text);
    if (run.info.lost > 0)
        snprintf(text + at, sizeof text - static_cast<size_t>(at),
                 " (%llu samples per channel lost)", run.info.lost);
    bool asked = run.info.endReason == 0 || (run.info.endReason == 1 && run.stopping);
    return questa::sessionFinish(run.session, asked ? 0 : 1, text);
}

// Reads the stream's records until its end record; the call's result.
int readStream(Run &run, StreamConn &conn, Deadline headBy) {
    StreamChecker checker(run.ask, run.info);
    char why[QUESTA_BUFFER_SIZE];
    for (;;) {
        Deadline deadline = checker.headed() ? recordDeadline(run) : headBy;
        int got = conn.fill(questa::kRecordPrefix, deadline);
        uint32_t length = 0;
        if (got > 0) {
            const unsigned char *p = conn.data();
            length = static_cast<uint32_t>(p[4] | p[5] << 8 | p[6] << 16) |
                     static_cast<uint32_t>(p[7]) << 24;
            if (length > questa::kMaxRecordPayload) {
                snprintf(why, sizeof why, "a record of %u bytes", length);
                return fail(run, "%.200s: malformed stream: %s", why);
            }
            got = conn.fill(questa::kRecordPrefix + length, deadline);
        }
        if (got == 0) {
            snprintf(why, sizeof why, "after %llu scans", checker.next());
            return fail(run, "%.200s closed the stream before its end record, %s", why);
        }
        if (got < 0) {
            snprintf(why, sizeof why, "%s after %llu scans", strerror(errno), checker.next());
            return fail(run, "%.200s: the stream stopped (%s)", why);
        }
        const char *tag = reinterpret_cast<const char *>(conn.data());
        StreamEvent event;
        if (!checker.take(tag, conn.data() + questa::kRecordPrefix, length, event, why))
            return fail(run, "%.200s: malformed stream: %s", why);
        int done = act(run, conn, event);
        if (done < 0) return -1;
        if (done > 0) return ended(run, event);
        conn.take(questa::kRecordPrefix + length);
        run.lastRecordMs = questa::nowMs();
    }
}

int acquire(QuestaSession *s, const AcquisitionAsk &ask, double rate,
            QuestaAcquisitionCallback callback, void *user, QuestaAcquisition *info) {
    QuestaAcquisition ignored;
    QuestaAcquisition &out = info != nullptr ? *info : ignored;
    memset(&out, 0, sizeof out);
    out.endReason = -1;
    Run run{s, questa::sessionHost(s), ask, out, callback, user, questa::exchangeTimeoutMs()};
    char path[QUESTA_BUFFER_SIZE];
    if (!requestPath(ask, rate, path, sizeof path))
        return fail(run, "%.200s: %s", "the acquisition request is too long");
    const Deadline headBy = questa::newDeadline();
    int fd = connectToServer(run.host);
    if (fd <= 0) {
        int saved = errno;
        return fail(run, "no connection to %.200s (%s)", saved != 0 ? strerror(saved) : "refused");
    }
    questa::sessionCountConnection(s);
    StreamConn conn(fd);
    char request[QUESTA_BUFFER_SIZE + 32];
    int len = snprintf(request, sizeof request, "GET /%s HTTP/1.1", path);
    if (questa::sendAll(fd, request, static_cast<size_t>(len), headBy) < 0)
        return fail(run, "%.200s: the acquisition request could not be sent (%s)", strerror(errno));
    int started = replyStart(run, conn, headBy);
    return started != 0 ? started : readStream(run, conn, headBy);
}

// The caller's arguments, checked before anything is sent; false with the message set.
bool usable(QuestaSession *s, int n, const int *channels, bool hasOut) {
    if (s == nullptr) return false;
    if (n < 1 || n > QUESTA_ACQUIRE_MAX_CHANNELS || channels == nullptr || !hasOut) {
        questa::sessionFinish(s, -1, "acquisition: 1 to 16 channels and a place for the samples");
        return false;
    }
    return true;
}

// The whole-buffer forms: every block into its place, scan by scan.
struct Fill {
    double *values;
    unsigned int *raw;
    int n;
};

int fillBlock(void *user, const QuestaAcquisition *, const QuestaAcquisitionBlock *block) {
    auto *fill = static_cast<Fill *>(user);
    if (block->scans == 0) return 0;  // a gap keeps the marks put there first
    size_t at = static_cast<size_t>(block->first) * static_cast<size_t>(fill->n);
    size_t count = static_cast<size_t>(block->scans) * static_cast<size_t>(fill->n);
    if (fill->values != nullptr) memcpy(fill->values + at, block->values, count * sizeof(double));
    if (fill->raw != nullptr) memcpy(fill->raw + at, block->raw, count * sizeof(unsigned int));
    return 0;
}

int acquireInto(QuestaSession *s, int device, int subdevice, int n, const int *channels, int range,
                double rate, unsigned long samples, double *values, unsigned int *raw,
                QuestaAcquisition *info) {
    if (!usable(s, n, channels, values != nullptr || raw != nullptr)) return -1;
    if (samples == 0)
        return questa::sessionFinish(s, -1, "acquisition: 1 or more samples for a buffer");
    // What does not arrive stays marked as missing.
    const size_t total = static_cast<size_t>(samples) * static_cast<size_t>(n);
    for (size_t i = 0; values != nullptr && i < total; ++i) values[i] = NAN;
    for (size_t i = 0; raw != nullptr && i < total; ++i) raw[i] = QUESTA_LOST_SAMPLE;
    Fill fill{values, raw, n};
    AcquisitionAsk ask{device, subdevice, range, n, channels, samples};
    return acquire(s, ask, rate, fillBlock, &fill, info);
}

}  // namespace

extern "C" QUESTA_API int questaSessionAcquire(QuestaSession *s, int device, int subdevice, int n,
                                               const int *channels, int range, double rate,
                                               unsigned long samples, double *values,
                                               QuestaAcquisition *info) {
    return acquireInto(s, device, subdevice, n, channels, range, rate, samples, values, nullptr,
                       info);
}

extern "C" QUESTA_API int questaSessionAcquireRaw(QuestaSession *s, int device, int subdevice,
                                                  int n, const int *channels, int range,
                                                  double rate, unsigned long samples,
                                                  unsigned int *raw, QuestaAcquisition *info) {
    return acquireInto(s, device, subdevice, n, channels, range, rate, samples, nullptr, raw, info);
}

extern "C" QUESTA_API int questaSessionAcquireStream(QuestaSession *s, int device, int subdevice,
                                                     int n, const int *channels, int range,
                                                     double rate, unsigned long samples,
                                                     QuestaAcquisitionCallback callback, void *user,
                                                     QuestaAcquisition *info) {
    if (!usable(s, n, channels, callback != nullptr)) return -1;
    AcquisitionAsk ask{device, subdevice, range, n, channels, samples};
    return acquire(s, ask, rate, callback, user, info);
}
