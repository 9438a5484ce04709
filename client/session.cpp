// Sessions: many requests over one kept-open connection, pipelined when several go together,
// with the fallback to one connection per request for a server that closes after each reply.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deadline.h"
#include "questa.h"
#include "session_access.h"

namespace {

constexpr size_t kKeep = QUESTA_BUFFER_SIZE - 1;
constexpr size_t kInSize = 16384;  // several pipelined replies, and the longest one whole
constexpr int kMaxBatch = 64;
constexpr int kMaxOpened = 16;
constexpr int kMaxAhead = 32;     // requests of one batch sent ahead
constexpr int kMaxFailures = 8;   // failures of batches sent ahead, kept until their sender asks
constexpr size_t kAheadPath = 192;
constexpr long long kIdleCheckMs = 100;
// The connection's receive timeout stays this far below the exchange time, so that a read it
// bounds ends before the deadline and the rest is waited for exactly.
constexpr int kReadMarginMs = 50;
constexpr const char kKeepAliveTail[] = " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";

enum Mode { kUnknown = -1, kPlain = 0, kKeepAlive = 1 };

}  // namespace

struct QuestaSession {
    char host[QUESTA_BUFFER_SIZE];
    int fd;
    int mode;
    int connections;
    bool used;              // the open connection has carried a reply already
    int readTimeoutMs;      // the open connection's receive timeout; 0 when none is set
    long long lastReplyMs;  // when its last reply came (monotonic clock)
    int opened[kMaxOpened];
    int nOpened;
    char message[QUESTA_BUFFER_SIZE];
    char in[kInSize];
    size_t inLen;
    // A batch sent ahead (questaSessionSendAhead): on the connection, its replies not read yet.
    int aheadN;
    int aheadDevice;
    const void *aheadTag;
    char aheadPaths[kMaxAhead][kAheadPath];
    // Failures of batches sent ahead, until the sender asks for them.
    struct AheadFailure {
        const void *tag;
        int status;
        int index;
        char text[QUESTA_BUFFER_SIZE];
    } failures[kMaxFailures];
    int nFailures;
};

namespace {

void setMessage(char *msg, const char *text, size_t len) {
    if (msg == nullptr) return;
    if (len > kKeep) len = kKeep;
    memcpy(msg, text, len);
    msg[len] = '\0';
}

// Keeps the failure of a batch sent ahead for its sender: the first one per sender.
void keepFailure(QuestaSession *s, const void *tag, int status, int index, const char *text) {
    for (int i = 0; i < s->nFailures; ++i)
        if (s->failures[i].tag == tag) return;
    if (s->nFailures == kMaxFailures) return;
    auto &f = s->failures[s->nFailures++];
    f.tag = tag;
    f.status = status;
    f.index = index;
    setMessage(f.text, text, strlen(text));
}

void drop(QuestaSession *s) {
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    // Every exchange takes a batch sent ahead in with its own requests first; one still here
    // has lost its replies.
    if (s->aheadN > 0)
        keepFailure(s, s->aheadTag, -1, 0, "the connection ended before the replies came");
    s->aheadN = 0;
    s->used = false;
    s->inLen = 0;
}

bool connectSession(QuestaSession *s, char *why) {
    int fd = connectToServer(s->host);
    if (fd <= 0) {
        int saved = errno;
        snprintf(why, QUESTA_BUFFER_SIZE, "no connection to %.200s (%s)", s->host,
                 saved != 0 ? strerror(saved) : "refused");
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s->readTimeoutMs = 0;
    int readTimeout = questa::exchangeTimeoutMs() - kReadMarginMs;
    if (readTimeout > 0) {
        struct timeval limit {};
        limit.tv_sec = readTimeout / 1000;
        limit.tv_usec = (readTimeout % 1000) * 1000;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0)
            s->readTimeoutMs = readTimeout;
    }
    s->fd = fd;
    s->used = false;
    s->inLen = 0;
    ++s->connections;
    return true;
}

// Whether the idle connection was closed (or sent something unasked) since its last reply.
bool closedWhileIdle(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    return true;  // end of stream, reset, or stray bytes: the connection is of no more use
}

// Reads more bytes into the session's buffer: >0 bytes read, 0 end of stream, -1 failure.
ssize_t readMore(QuestaSession *s, questa::Deadline deadline) {
    if (s->inLen == kInSize) {
        errno = EMSGSIZE;
        return -1;
    }
    for (;;) {
        // A read that the receive timeout ends before the deadline needs no wait before it; the
        // last stretch before the deadline is waited for.
        bool bounded = s->readTimeoutMs > 0 && s->readTimeoutMs <= deadline - questa::nowMs();
        if (!bounded && !questa::waitReady(s->fd, POLLIN, deadline)) return -1;
        ssize_t n = read(s->fd, s->in + s->inLen, kInSize - s->inLen);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n > 0) s->inLen += static_cast<size_t>(n);
        return n;
    }
}

enum class Got {
    kReply,       // a framed reply; the connection stays open
    kLastReply,   // a reply after which the server closes ("Connection: close" or a plain one)
    kPlainReply,  // the plain protocol's reply: the server has no sessions
    kNothing,     // closed (or reset) before the first byte of the reply
    kBroken,      // cut short, malformed, deadline passed
};

// The value of a header in a head (headers only), case-insensitive; null when absent. count,
// when given, gets the number of lines of that header.
const char *headerValue(const char *head, size_t headLen, const char *name, int *count = nullptr) {
    size_t nameLen = strlen(name);
    const char *first = nullptr;
    int lines = 0;
    for (size_t i = 0; i + 2 + nameLen <= headLen; ++i) {
        if (head[i] == '\n' && strncasecmp(head + i + 1, name, nameLen) == 0) {
            ++lines;
            if (first != nullptr) continue;
            first = head + i + 1 + nameLen;
            while (*first == ' ' || *first == '\t') ++first;
        }
    }
    if (count != nullptr) *count = lines;
    return first;
}

// "S\n\nMESSAGE" (a reply's status token and message). A token that is cut short names no
// outcome: the reply is malformed.
bool splitBody(const char *body, size_t len, int &status, char *msg) {
    if (len < 3 || (body[0] != '0' && body[0] != '1') || body[1] != '\n' || body[2] != '\n')
        return false;
    status = body[0] - '0';
    setMessage(msg, body + 3, len - 3);
    return true;
}

void consume(QuestaSession *s, size_t n) {
    memmove(s->in, s->in + n, s->inLen - n);
    s->inLen -= n;
}

Got readReply(QuestaSession *s, questa::Deadline deadline, int &status, char *msg, char *why) {
    static const char kPlainHead[] = "HTTP/1.0";
    static const char kSessionHead[] = "HTTP/1.1 ";
    for (;;) {
        if (s->inLen >= 8 && memcmp(s->in, kPlainHead, 8) == 0) {
            // The plain protocol: the reply ends where the server closes.
            ssize_t n;
            while ((n = readMore(s, deadline)) > 0) {
            }
            if (n < 0) {
                snprintf(why, QUESTA_BUFFER_SIZE, "%.200s: reply not complete (%s)", s->host,
                         strerror(errno));
                return Got::kBroken;
            }
            s->in[s->inLen < kInSize ? s->inLen : kInSize - 1] = '\0';
            const char *anchor = static_cast<const char *>(memchr(s->in, '\n', s->inLen));
            size_t after = anchor ? s->inLen - static_cast<size_t>(anchor - s->in) : 0;
            if (anchor == nullptr || after < 3 || !splitBody(anchor + 2, after - 2, status, msg)) {
                snprintf(why, QUESTA_BUFFER_SIZE, "%.200s: malformed reply", s->host);
                return Got::kBroken;
            }
            s->inLen = 0;
            return Got::kPlainReply;
        }
        const char *end = nullptr;
        if (s->inLen >= sizeof kSessionHead - 1) {
            if (memcmp(s->in, kSessionHead, sizeof kSessionHead - 1) != 0) {
                snprintf(why, QUESTA_BUFFER_SIZE, "%.200s: malformed reply", s->host);
                return Got::kBroken;
            }
            for (size_t i = 0; i + 4 <= s->inLen; ++i)
                if (memcmp(s->in + i, "\r\n\r\n", 4) == 0) {
                    end = s->in + i + 4;
                    break;
                }
        }
        if (end != nullptr) {
            size_t headLen = static_cast<size_t>(end - s->in);
            int lengths = 0;
            const char *lengthText = headerValue(s->in, headLen, "Content-Length:", &lengths);
            if (lengths > 1) {
                // Which one frames the reply is anybody's guess; so is what follows it.
                snprintf(why, QUESTA_BUFFER_SIZE, "%.200s: reply with more than one Content-Length",
                         s->host);
                return Got::kBroken;
            }
            char *stop = nullptr;
            unsigned long length = lengthText ? strtoul(lengthText, &stop, 10) : 0;
            if (lengthText == nullptr || stop == lengthText || length > kInSize - headLen) {
                snprintf(why, QUESTA_BUFFER_SIZE, "%.200s: reply without a usable length", s->host);
                return Got::kBroken;
            }
            if (s->inLen >= headLen + length) {
                const char *connection = headerValue(s->in, headLen, "Connection:");
                bool closing = connection != nullptr && strncasecmp(connection, "close", 5) == 0;
                if (!splitBody(end, length, status, msg)) {
                    snprintf(why, QUESTA_BUFFER_SIZE, "%.200s: malformed reply", s->host);
                    return Got::kBroken;
                }
                consume(s, headLen + length);
                return closing ? Got::kLastReply : Got::kReply;
            }
        }
        size_t before = s->inLen;
        ssize_t n = readMore(s, deadline);
        if (n > 0) continue;
        if (before == 0 && (n == 0 || errno == ECONNRESET || errno == EPIPE)) return Got::kNothing;
        if (n == 0)
            snprintf(why, QUESTA_BUFFER_SIZE,
                     "%.200s closed the connection in the middle of a reply", s->host);
        else
            snprintf(why, QUESTA_BUFFER_SIZE, "%.200s: no complete reply (%s)", s->host,
                     strerror(errno));
        return Got::kBroken;
    }
}

// The n requests in the session form, one after the other, in one buffer to free (null without
// memory); len gets their length.
char *sessionRequests(const char *const *paths, int n, size_t &len) {
    size_t size = 1;
    for (int i = 0; i < n; ++i) size += 5 + strlen(paths[i]) + sizeof kKeepAliveTail - 1;
    char *batch = static_cast<char *>(malloc(size));
    len = 0;
    for (int i = 0; batch != nullptr && i < n; ++i)
        len += static_cast<size_t>(sprintf(batch + len, "GET /%s%s", paths[i], kKeepAliveTail));
    return batch;
}

// One request on a connection of its own, in the plain protocol.
int plainExchange(QuestaSession *s, const char *path, char *msg, char *why) {
    int fd = connectToServer(s->host);
    if (fd <= 0) {
        snprintf(why, QUESTA_BUFFER_SIZE, "no connection to %.200s (%s)", s->host, strerror(errno));
        return -1;
    }
    ++s->connections;
    char reply[QUESTA_BUFFER_SIZE];
    int rc = clientSender(fd, path) < 0 ? -1 : clientReceiver(fd, reply);
    int saved = errno;
    close(fd);
    if (rc <= 0) {
        snprintf(why, QUESTA_BUFFER_SIZE, "%.200s: %.200s", s->host,
                 rc == 0 ? "closed the connection without a reply" : strerror(saved));
        return -1;
    }
    const char *http = strstr(reply, "HTTP");
    const char *anchor = http ? strchr(http, '\n') : nullptr;
    int status = 0;
    if (anchor == nullptr || !splitBody(anchor + 2, strlen(anchor + 2), status, msg)) {
        snprintf(why, QUESTA_BUFFER_SIZE, "%.200s: malformed reply", s->host);
        return -1;
    }
    return status;
}

char *slot(char *msgs, int i) {
    return msgs == nullptr ? nullptr : msgs + static_cast<size_t>(i) * QUESTA_BUFFER_SIZE;
}

void failRest(int from, int n, int *statuses, char *msgs, const char *why) {
    for (int i = from; i < n; ++i) {
        statuses[i] = -1;
        setMessage(slot(msgs, i), why, strlen(why));
    }
}

// The requests in order; each gets its status and message. The first onWire of them are on the
// open connection already. A connection the server closed before answering (idle close) is
// opened again once, and what was not answered sent again.
void exchangeOnWire(QuestaSession *s, int n, const char *const *paths, int *statuses, char *msgs,
                    int onWire) {
    const questa::Deadline deadline = questa::newDeadline();
    char why[QUESTA_BUFFER_SIZE] = "";
    int answered = 0;
    bool retried = false;
    while (answered < n) {
        if (s->mode == kPlain) {
            for (; answered < n; ++answered) {
                statuses[answered] = plainExchange(s, paths[answered], slot(msgs, answered), why);
                if (statuses[answered] < 0) setMessage(slot(msgs, answered), why, strlen(why));
            }
            return;
        }
        // A connection idle for a while may have been closed by the server: looked at before
        // use (not while replies are awaited on it). A close that crosses the request is caught
        // below, by the retry.
        if (s->fd >= 0 && onWire == 0 && questa::nowMs() - s->lastReplyMs > kIdleCheckMs &&
            closedWhileIdle(s->fd))
            drop(s);
        if (s->fd < 0) onWire = 0;  // a new connection: everything unanswered goes out again
        if (s->fd < 0 && !connectSession(s, why)) {
            failRest(answered, n, statuses, msgs, why);
            return;
        }
        // Until the server has shown that it keeps connections, one request at a time.
        int count = s->mode == kKeepAlive ? n - answered : 1;
        size_t at = 0;
        char *batch = sessionRequests(paths + answered + onWire, count - onWire, at);
        if (batch == nullptr) {
            failRest(answered, n, statuses, msgs, "no memory for the requests");
            return;
        }
        onWire = 0;
        bool sent = at == 0 || questa::sendAll(s->fd, batch, at, deadline) >= 0;
        int sendErrno = errno;
        free(batch);
        const bool wasUsed = s->used;
        if (!sent) {
            drop(s);
            if (wasUsed && !retried && sendErrno != ETIMEDOUT) {
                retried = true;
                continue;
            }
            snprintf(why, sizeof why, "%.200s: the request could not be sent (%s)", s->host,
                     strerror(sendErrno));
            failRest(answered, n, statuses, msgs, why);
            return;
        }
        for (int k = 0; k < count; ++k) {
            int status = -1;
            Got got = readReply(s, deadline, status, slot(msgs, answered), why);
            if (got == Got::kNothing) {
                bool wasIdle = wasUsed || k > 0;
                drop(s);
                if (wasIdle && !retried) {
                    retried = true;
                    break;
                }
                snprintf(why, sizeof why, "%.200s closed the connection without a reply", s->host);
                failRest(answered, n, statuses, msgs, why);
                return;
            }
            if (got == Got::kBroken) {
                drop(s);
                failRest(answered, n, statuses, msgs, why);
                return;
            }
            statuses[answered++] = status;
            if (got == Got::kPlainReply) {
                s->mode = kPlain;
                drop(s);
                break;
            }
            s->mode = kKeepAlive;
            s->used = true;
            s->lastReplyMs = questa::nowMs();
            if (got == Got::kLastReply) {
                drop(s);
                break;
            }
        }
    }
}

// The last message, kept for questaSessionMessage.
int finish(QuestaSession *s, int status, const char *msg) {
    setMessage(s->message, msg, strlen(msg));
    return status;
}

void sendForDevice(QuestaSession *s, int device, int n, const char *const *paths, int *statuses,
                   char *msgs);
bool deviceWasClosed(QuestaSession *s, int device, int n, const int *statuses, char *msgs);

// The replies to a batch sent ahead: a device that the server reports closed is opened again
// and the batch sent again, as for any request of a device; a failure is kept for its sender.
void settleAhead(QuestaSession *s, int n, int device, const void *tag, const char *const *paths,
                 int *statuses, char *msgs) {
    if (deviceWasClosed(s, device, n, statuses, msgs))
        sendForDevice(s, device, n, paths, statuses, msgs);
    for (int i = 0; i < n; ++i)
        if (statuses[i] != 0) {
            keepFailure(s, tag, statuses[i], i, slot(msgs, i));
            return;
        }
}

// The requests in order, after the replies to a batch sent ahead, if one is on the connection:
// its requests go first in the exchange, already sent.
void exchange(QuestaSession *s, int n, const char *const *paths, int *statuses, char *msgs) {
    int ahead = s->aheadN;
    if (ahead == 0) {
        exchangeOnWire(s, n, paths, statuses, msgs, 0);
        return;
    }
    s->aheadN = 0;
    const int total = ahead + n;
    auto **all = static_cast<const char **>(malloc(sizeof(char *) * static_cast<size_t>(total)));
    int *allStatuses = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(total)));
    char *allMsgs = static_cast<char *>(malloc(static_cast<size_t>(total) * QUESTA_BUFFER_SIZE));
    if (all == nullptr || allStatuses == nullptr || allMsgs == nullptr) {
        free(all);
        free(allStatuses);
        free(allMsgs);
        drop(s);  // the batch's replies cannot be read: it is failed, and the connection with it
        keepFailure(s, s->aheadTag, -1, 0, "no memory for the replies");
        failRest(0, n, statuses, msgs, "no memory for the replies");
        return;
    }
    char paths0[kMaxAhead][kAheadPath];
    memcpy(paths0, s->aheadPaths, sizeof(paths0[0]) * static_cast<size_t>(ahead));
    for (int i = 0; i < ahead; ++i) all[i] = paths0[i];
    for (int i = 0; i < n; ++i) all[ahead + i] = paths[i];
    const void *tag = s->aheadTag;
    int device = s->aheadDevice;
    exchangeOnWire(s, total, all, allStatuses, allMsgs, ahead);
    for (int i = 0; i < n; ++i) {
        statuses[i] = allStatuses[ahead + i];
        if (msgs != nullptr) memcpy(slot(msgs, i), slot(allMsgs, ahead + i), QUESTA_BUFFER_SIZE);
    }
    settleAhead(s, ahead, device, tag, all, allStatuses, allMsgs);
    free(all);
    free(allStatuses);
    free(allMsgs);
}

// The server's device is one for all its clients: another client opening a device that fails
// leaves it closed for everyone. Such a reply sends comedi_open again, once.
bool deviceWasClosed(QuestaSession *s, int device, int n, const int *statuses, char *msgs) {
    bool closed = false;
    for (int i = 0; i < n && msgs != nullptr; ++i)
        closed = closed || (statuses[i] == 1 &&
                            strstr(slot(msgs, i), "the comedi device is not opened") != nullptr);
    if (closed) {
        int kept = 0;
        for (int i = 0; i < s->nOpened; ++i)
            if (s->opened[i] != device) s->opened[kept++] = s->opened[i];
        s->nOpened = kept;
    }
    return closed;
}

// Requests of a device: its comedi_open goes ahead of them the first time.
int deviceRequests(QuestaSession *s, int device, int n, const char *const *paths, int *statuses,
                   char *msgs) {
    sendForDevice(s, device, n, paths, statuses, msgs);
    if (deviceWasClosed(s, device, n, statuses, msgs))
        sendForDevice(s, device, n, paths, statuses, msgs);
    int worst = 0;
    const char *text = n > 0 ? slot(msgs, 0) : "";
    for (int i = 0; i < n; ++i) {
        if (statuses[i] == -1 || (statuses[i] == 1 && worst == 0)) {
            if (statuses[i] == -1 && worst == -1) continue;
            worst = statuses[i];
            text = slot(msgs, i);
        }
    }
    return finish(s, worst, text);
}

void sendForDevice(QuestaSession *s, int device, int n, const char *const *paths, int *statuses,
                   char *msgs) {
    bool isOpen = false;
    for (int i = 0; i < s->nOpened; ++i) isOpen = isOpen || s->opened[i] == device;
    if (isOpen) {
        exchange(s, n, paths, statuses, msgs);
    } else {
        char openPath[64];
        snprintf(openPath, sizeof openPath, "comedi_open/%d/", device);
        const char *all[kMaxBatch + 1];
        int allStatuses[kMaxBatch + 1];
        char *allMsgs =
            static_cast<char *>(malloc(static_cast<size_t>(n + 1) * QUESTA_BUFFER_SIZE));
        if (allMsgs == nullptr) {
            failRest(0, n, statuses, msgs, "no memory for the replies");
            return;
        }
        all[0] = openPath;
        for (int i = 0; i < n; ++i) all[i + 1] = paths[i];
        exchange(s, n + 1, all, allStatuses, allMsgs);
        if (allStatuses[0] != 0) {
            // Nothing works on a device that did not open: its text is everyone's.
            for (int i = 0; i < n; ++i) {
                statuses[i] = allStatuses[0];
                setMessage(slot(msgs, i), allMsgs, strlen(allMsgs));
            }
        } else {
            for (int i = 0; i < n; ++i) {
                statuses[i] = allStatuses[i + 1];
                if (msgs != nullptr)
                    memcpy(slot(msgs, i), slot(allMsgs, i + 1), QUESTA_BUFFER_SIZE);
            }
            if (s->nOpened < kMaxOpened) s->opened[s->nOpened++] = device;
        }
        free(allMsgs);
    }
}

int deviceRequest(QuestaSession *s, int device, const char *path, char *msg) {
    int status = -1;
    return deviceRequests(s, device, 1, &path, &status, msg);
}

bool parseDouble(const char *text, double &value) {
    const char *end = text + strlen(text);
    auto r = std::from_chars(text, end, value);
    return r.ec == std::errc() && r.ptr == end && r.ptr != text;
}

bool parseLong(const char *text, long &value) {
    const char *end = text + strlen(text);
    auto r = std::from_chars(text, end, value);
    return r.ec == std::errc() && r.ptr == end && r.ptr != text;
}

int notANumber(QuestaSession *s, const char *what, const char *text) {
    char why[QUESTA_BUFFER_SIZE];
    snprintf(why, sizeof why, "%.200s: the reply '%.600s' is not %s", s->host, text, what);
    return finish(s, -1, why);
}

}  // namespace

namespace questa {

const char *sessionHost(const QuestaSession *s) {
    return s->host;
}

int sessionFinish(QuestaSession *s, int status, const char *text) {
    return finish(s, status, text);
}

void sessionCountConnection(QuestaSession *s) {
    ++s->connections;
}

}  // namespace questa

extern "C" QUESTA_API QuestaSession *questaSessionOpen(const char *host) {
    if (host == nullptr || strlen(host) > kKeep) return nullptr;
    auto *s = static_cast<QuestaSession *>(calloc(1, sizeof(QuestaSession)));
    if (s == nullptr) return nullptr;
    strcpy(s->host, host);
    s->fd = -1;
    s->mode = kUnknown;
    return s;
}

extern "C" QUESTA_API void questaSessionClose(QuestaSession *s) {
    if (s == nullptr) return;
    drop(s);
    free(s);
}

extern "C" QUESTA_API const char *questaSessionMessage(const QuestaSession *s) {
    return s == nullptr ? "" : s->message;
}

extern "C" QUESTA_API int questaSessionKeepsAlive(const QuestaSession *s) {
    return s == nullptr ? -1 : s->mode;
}

extern "C" QUESTA_API int questaSessionConnections(const QuestaSession *s) {
    return s == nullptr ? 0 : s->connections;
}

extern "C" QUESTA_API int questaSessionRequests(QuestaSession *s, int n, const char *const *paths,
                                                int *statuses, char *msgs) {
    if (s == nullptr || n < 0 || n > kMaxBatch || paths == nullptr || statuses == nullptr)
        return -1;
    for (int i = 0; i < n; ++i)
        if (paths[i] == nullptr) return -1;
    exchange(s, n, paths, statuses, msgs);
    int rc = 0;
    for (int i = 0; i < n; ++i)
        if (statuses[i] < 0) rc = -1;
    if (n > 0 && msgs != nullptr)
        setMessage(s->message, slot(msgs, n - 1), strlen(slot(msgs, n - 1)));
    return rc;
}

extern "C" QUESTA_API int questaSessionRequest(QuestaSession *s, const char *path, char *msg) {
    if (s == nullptr || path == nullptr) return -1;
    int status = -1;
    exchange(s, 1, &path, &status, s->message);
    if (msg != nullptr) memcpy(msg, s->message, QUESTA_BUFFER_SIZE);
    return status;
}

extern "C" QUESTA_API int questaSessionDeviceRequests(QuestaSession *s, int device, int n,
                                                      const char *const *paths, int *statuses,
                                                      char *msgs) {
    if (s == nullptr || n < 1 || n > kMaxBatch - 1 || paths == nullptr || statuses == nullptr ||
        msgs == nullptr)
        return -1;
    for (int i = 0; i < n; ++i)
        if (paths[i] == nullptr) return -1;
    return deviceRequests(s, device, n, paths, statuses, msgs);
}

namespace {

// The failure kept for tag, given once: its status (0 when there is none).
int takeFailure(QuestaSession *s, const void *tag, int *failedAt) {
    for (int i = 0; i < s->nFailures; ++i) {
        if (s->failures[i].tag != tag) continue;
        int status = s->failures[i].status;
        if (failedAt != nullptr) *failedAt = s->failures[i].index;
        finish(s, status, s->failures[i].text);
        for (int j = i + 1; j < s->nFailures; ++j) s->failures[j - 1] = s->failures[j];
        --s->nFailures;
        return status;
    }
    return 0;
}

bool deviceOpened(const QuestaSession *s, int device) {
    for (int i = 0; i < s->nOpened; ++i)
        if (s->opened[i] == device) return true;
    return false;
}

}  // namespace

extern "C" QUESTA_API int questaSessionAheadResult(QuestaSession *s, const void *tag,
                                                   int *failedAt) {
    if (s == nullptr) return -1;
    if (s->aheadN > 0) exchange(s, 0, nullptr, nullptr, nullptr);
    return takeFailure(s, tag, failedAt);
}

extern "C" QUESTA_API int questaSessionSendAhead(QuestaSession *s, const void *tag, int device,
                                                 int n, const char *const *paths, int *failedAt) {
    if (s == nullptr || n < 1 || n > kMaxAhead || paths == nullptr) return -1;
    for (int i = 0; i < n; ++i)
        if (paths[i] == nullptr || strlen(paths[i]) >= kAheadPath) return -1;
    if (failedAt != nullptr) *failedAt = 0;
    // The batch before this one is answered first, and its failure reported now.
    int earlier = questaSessionAheadResult(s, tag, failedAt);
    if (earlier != 0) return earlier;
    // Sent ahead only on a kept connection that has shown it answers, for an opened device;
    // otherwise (and when it cannot be sent) made and answered now.
    bool ready = s->mode == kKeepAlive && s->fd >= 0 && deviceOpened(s, device) &&
                 !(questa::nowMs() - s->lastReplyMs > kIdleCheckMs && closedWhileIdle(s->fd));
    if (ready) {
        size_t at = 0;
        char *batch = sessionRequests(paths, n, at);
        bool sent =
            batch != nullptr && questa::sendAll(s->fd, batch, at, questa::newDeadline()) >= 0;
        free(batch);
        if (sent) {
            s->aheadN = n;
            s->aheadDevice = device;
            s->aheadTag = tag;
            for (int i = 0; i < n; ++i) strcpy(s->aheadPaths[i], paths[i]);
            return finish(s, 0, "");
        }
        if (batch != nullptr) drop(s);  // nothing of it is known to have arrived: sent again below
    }
    int statuses[kMaxAhead];
    char *msgs = static_cast<char *>(malloc(static_cast<size_t>(n) * QUESTA_BUFFER_SIZE));
    if (msgs == nullptr) return finish(s, -1, "no memory for the replies");
    int rc = deviceRequests(s, device, n, paths, statuses, msgs);
    for (int i = 0; i < n && failedAt != nullptr; ++i)
        if (statuses[i] != 0) {
            *failedAt = i;
            break;
        }
    free(msgs);
    return rc;
}

extern "C" QUESTA_API int questaSessionReadPhys(QuestaSession *s, int device, int subdevice,
                                                int channel, int range, double *value) {
    return questaSessionReadPhysMany(s, device, subdevice, 1, &channel, range, value);
}

extern "C" QUESTA_API int questaSessionReadPhysMany(QuestaSession *s, int device, int subdevice,
                                                    int n, const int *channels, int range,
                                                    double *values) {
    if (s == nullptr || n < 1 || n > kMaxBatch - 1 || channels == nullptr || values == nullptr)
        return -1;
    char pathText[kMaxBatch][96];
    const char *paths[kMaxBatch];
    int statuses[kMaxBatch];
    for (int i = 0; i < n; ++i) {
        snprintf(pathText[i], sizeof pathText[i], "comedi_data_read_phys/%d/%d/%d/%d", device,
                 subdevice, channels[i], range);
        paths[i] = pathText[i];
    }
    char *msgs = static_cast<char *>(malloc(static_cast<size_t>(n) * QUESTA_BUFFER_SIZE));
    if (msgs == nullptr) return finish(s, -1, "no memory for the replies");
    int rc = deviceRequests(s, device, n, paths, statuses, msgs);
    for (int i = 0; i < n && rc == 0; ++i)
        if (!parseDouble(slot(msgs, i), values[i])) rc = notANumber(s, "a number", slot(msgs, i));
    free(msgs);
    return rc;
}

extern "C" QUESTA_API int questaSessionWritePhys(QuestaSession *s, int device, int subdevice,
                                                 int channel, int range, double value) {
    if (s == nullptr) return -1;
    char number[64];
    // Shortest text that reads back as the same value, whatever the host's locale.
    auto r = std::to_chars(number, number + sizeof number - 1, value);
    *r.ptr = '\0';
    char path[192];
    snprintf(path, sizeof path, "comedi_data_write_phys/%d/%d/%d/%d/%s", device, subdevice, channel,
             range, number);
    char msg[QUESTA_BUFFER_SIZE];
    return deviceRequest(s, device, path, msg);
}

extern "C" QUESTA_API int questaSessionReadRaw(QuestaSession *s, int device, int subdevice,
                                               int channel, int range, long *sample) {
    if (s == nullptr || sample == nullptr) return -1;
    char path[128], msg[QUESTA_BUFFER_SIZE];
    snprintf(path, sizeof path, "comedi_data_read/%d/%d/%d/%d", device, subdevice, channel, range);
    int rc = deviceRequest(s, device, path, msg);
    if (rc == 0 && !parseLong(msg, *sample)) rc = notANumber(s, "a sample", msg);
    return rc;
}

extern "C" QUESTA_API int questaSessionWriteRaw(QuestaSession *s, int device, int subdevice,
                                                int channel, int range, long sample) {
    if (s == nullptr) return -1;
    char path[128], msg[QUESTA_BUFFER_SIZE];
    snprintf(path, sizeof path, "comedi_data_write/%d/%d/%d/%d/%ld", device, subdevice, channel,
             range, sample);
    return deviceRequest(s, device, path, msg);
}

extern "C" QUESTA_API int questaSessionDioRead(QuestaSession *s, int device, int subdevice,
                                               int line, int *bit) {
    if (s == nullptr || bit == nullptr) return -1;
    char path[128], msg[QUESTA_BUFFER_SIZE];
    snprintf(path, sizeof path, "comedi_dio_read/%d/%d/%d", device, subdevice, line);
    int rc = deviceRequest(s, device, path, msg);
    long value = 0;
    if (rc == 0) {
        if (parseLong(msg, value) && (value == 0 || value == 1))
            *bit = static_cast<int>(value);
        else
            rc = notANumber(s, "0 or 1", msg);
    }
    return rc;
}

extern "C" QUESTA_API int questaSessionDioWrite(QuestaSession *s, int device, int subdevice,
                                                int line, int bit) {
    if (s == nullptr) return -1;
    char path[128], msg[QUESTA_BUFFER_SIZE];
    snprintf(path, sizeof path, "comedi_dio_write/%d/%d/%d/%d", device, subdevice, line, bit);
    return deviceRequest(s, device, path, msg);
}

extern "C" QUESTA_API int questaSessionBoardInfo(QuestaSession *s, int device, char *text) {
    if (s == nullptr) return -1;
    char path[64], msg[QUESTA_BUFFER_SIZE];
    snprintf(path, sizeof path, "comedi_board_info/%d", device);
    int rc = deviceRequest(s, device, path, msg);
    if (text != nullptr) memcpy(text, msg, QUESTA_BUFFER_SIZE);
    return rc;
}
