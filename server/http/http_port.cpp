// The HTTP port: one request per connection (the reply ends with the connection), except for the
// sample stream, which goes on until the client leaves. Every socket is non-blocking and watched
// by the server's one event loop; nothing here waits.
#include "http_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "access.h"
#include "clock.h"
#include "console.h"
#include "fd.h"
#include "http_acquire.h"
#include "http_text.h"
#include "listener.h"
#include "settings.h"
#include "stats.h"
#include "traffic_log.h"
#include "view.h"
#include "www_assets.h"

namespace {

// Compared only after the search for the blank line, so a head whose end arrives in the chunk that
// crosses this limit is still handled.
constexpr std::size_t kMaxRequestBytes = 8192;
// Counted once from the accept and never extended: the request and, except for streams and
// acquisitions, its whole reply must fit in it.
constexpr int kRequestTimeoutMs = 10000;
constexpr std::size_t kMaxHttpConnections = 64;
// Streams: per stream, and channel samples per second over all of them.
constexpr double kMaxStreamRate = 1000;
// Each channel of a stream counts: a lone stream of 16 channels gets at most 4000 / 16 = 250
// events per second.
constexpr double kMaxSamplesPerSecond = 4000;
constexpr std::size_t kMaxStreamChannels = 16;
constexpr std::size_t kMaxStreams = 8;
// Events waiting for a slow reader beyond this are dropped, oldest first.
constexpr std::size_t kStreamQueueBytes = 64 * 1024;

// A live stream of voltage events. Its times are nanoseconds of monotonicNs. The queue holds whole
// events only, so dropping from its front never cuts an event that is partly sent; that one is
// already in the connection's `out`.
struct Stream {
    std::vector<std::pair<unsigned, unsigned>> channels;  // subdevice, channel
    std::vector<std::string> names;
    unsigned range = 0;
    double rate = 0;
    std::int64_t periodNs = 0;
    std::int64_t startNs = 0;
    std::int64_t nextNs = 0;
    std::deque<std::string> queue;  // events not yet handed to the socket
    std::size_t queued = 0;         // their bytes
    std::uint64_t dropped = 0;
};

// A connection is in one of four states: reading its request, sending a reply (`replied`),
// streaming (`stream`) or handed to an acquisition (`acquisition`). Members are destroyed in
// reverse order, so the acquisition and the stream go while `fd` is still open.
struct HttpConn {
    Fd fd;
    char address[INET6_ADDRSTRLEN] = {};
    std::string in;
    std::string out;  // what is being sent
    std::size_t sent = 0;
    std::int64_t deadlineMs = 0;
    std::uint32_t watching = 0;  // epoll events registered
    bool replied = false;        // the whole reply is in out: close once it has left
    std::unique_ptr<Stream> stream;
    std::unique_ptr<AcquisitionStream> acquisition;  // /api/acquire: its events go there
};

}  // namespace

// The port owns the connections in `conns` by plain pointer, and only drop deletes them. Epoll
// tags are addresses inside this object, so it must stay where it is, and `listenFds` must not
// grow or shrink once its elements are registered.
struct HttpPort {
    int epollFd = -1;
    std::vector<int> listenFds;  // the epoll tag of each is its element's address
    std::vector<HttpConn *> conns;
    Fd streamClock;  // timerfd of the streams' ticks; its epoll tag is its address

    void accept(int listenFd, std::int64_t nowMs);
    void readable(HttpConn *c, std::int64_t nowMs);
    void handle(HttpConn *c, std::int64_t nowMs);
    void respond(HttpConn *c, int code, const char *type, const std::string &body);
    void startStream(HttpConn *c, const std::string &query);
    void startAcquisition(HttpConn *c, const std::string &query);
    static void acquisitionOver(void *conn);
    void sample(HttpConn *c, std::int64_t nowNs);
    void armStreamClock();
    void streamTick();
    void flush(HttpConn *c);
    void watch(HttpConn *c, std::uint32_t events);
    void drop(HttpConn *c);
    double samplesPerSecondInUse() const;
};

namespace {

const char *reasonOf(int code) {
    switch (code) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string errorJson(const std::string &message) {
    return "{\"error\":" + jsonString(message) + "}\n";
}

// "0/2,0/3" into subdevice/channel pairs.
bool parseChannels(const std::string &text, Stream &s, std::string &why) {
    std::size_t at = 0;
    // As `at` may equal the size, an empty text or a trailing comma yields an empty element, which
    // is refused. A true result therefore means at least one channel, and startStream relies on
    // that when it divides by their number.
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        std::string one = text.substr(at, comma - at);
        unsigned sub = 0, chan = 0;
        char extra = 0;
        // The character check comes first because %u would also take signs and leading blanks. The
        // %c must find nothing: "0/2" converts two values and passes, "0/2/3" converts three and
        // is refused.
        if (one.empty() || one.find_first_not_of("0123456789/") != std::string::npos ||
            sscanf(one.c_str(), "%u/%u%c", &sub, &chan, &extra) != 2 || sub > 255 || chan > 65535) {
            why = "channel '" + one + "' is not SUBDEVICE/CHANNEL";
            return false;
        }
        s.channels.push_back({sub, chan});
        // The name is rebuilt from the numbers, so "00/02" is reported to the client as "0/2".
        s.names.push_back(std::to_string(sub) + "/" + std::to_string(chan));
        at = comma + 1;
    }
    if (s.channels.size() > kMaxStreamChannels) {
        why = "at most " + std::to_string(kMaxStreamChannels) + " channels per stream";
        return false;
    }
    return true;
}

}  // namespace

namespace {
// Set once httpStart has succeeded; acquisitionOver gets only the connection and finds the port
// here.
HttpPort *thePort = nullptr;  // the one port, for the acquisitions' callbacks
}  // namespace

// On the addresses of --listen, or else on every address of both families (IPv4 alone where the
// host has no IPv6).
HttpPort *httpStart(int epollFd) {
    // Held by a unique_ptr so that the early returns free it; the caller gets the plain pointer at
    // the end.
    auto port = std::make_unique<HttpPort>();
    port->epollFd = epollFd;
    if (settings.listen.empty()) {
        int fd = getHttpWildcardSocket(settings.httpPort);
        if (fd == -1) {
            reportError("morva: HTTP port");
            return nullptr;
        }
        port->listenFds.push_back(fd);
    } else if (!getHttpListenSockets(settings.httpPort, port->listenFds)) {
        return nullptr;
    }
    // By reference, because the address of the element itself, not of a copy, becomes the epoll
    // tag that httpOwns and httpEvent compare.
    for (int &fd : port->listenFds) {
        // Non-blocking, as accept() takes connections until there are none left and must then get
        // an error instead of waiting.
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (listen(fd, 16) != 0) {
            reportError("morva: HTTP port listen");
            return nullptr;
        }
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.ptr = &fd;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    // The streams' ticks are kept to the microsecond: no slack added to the process's timers.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    port->streamClock.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    // Without a usable clock the port still starts: httpNextWakeMs then reports the streams' ticks
    // and httpTimers takes the samples, at the millisecond grain of the loop.
    if (port->streamClock.valid()) {
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.ptr = &port->streamClock;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, port->streamClock.get(), &ev) != 0)
            port->streamClock.reset();  // the loop's own wait drives the streams then
    }
    printf("morva: HTTP port %d\n", boundPort(port->listenFds.front()));
    fflush(stdout);
    // With this set, the traffic log also passes the single records it writes to statsRecord.
    stats.keepRecords = true;
    thePort = port.get();
    return port.release();
}

// The tag is compared as an address and never followed, so one whose connection has been dropped
// simply gives false.
bool httpOwns(const HttpPort *port, const void *tag) {
    if (tag == &port->streamClock) return true;
    for (const int &fd : port->listenFds)
        if (tag == &fd) return true;
    return std::find(port->conns.begin(), port->conns.end(), tag) != port->conns.end();
}

// The tag must be one that httpOwns accepts: whatever is neither the clock nor a listening socket
// is taken for a connection.
void httpEvent(HttpPort *port, void *tag, std::uint32_t events, std::int64_t nowMs) {
    if (tag == &port->streamClock) {
        port->streamTick();
        return;
    }
    for (const int &fd : port->listenFds) {
        if (tag == &fd) {
            port->accept(fd, nowMs);
            return;
        }
    }
    auto *c = static_cast<HttpConn *>(tag);
    // Once an acquisition is attached it gets every event of the connection, including the
    // client's leaving; readable and flush are not used for it any more.
    if (c->acquisition) {
        c->acquisition->event(events);
        return;
    }
    // Hang-ups and errors go to readable as well, since its recv reports them and leads to the
    // drop.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        port->readable(c, nowMs);
        // readable may have deleted the connection, so the pointer is looked up again before flush
        // uses it.
        if (std::find(port->conns.begin(), port->conns.end(), c) == port->conns.end()) return;
    }
    if (events & EPOLLOUT) port->flush(c);
}

// The earliest time at which httpTimers has work, or INT64_MAX when no connection needs it.
std::int64_t httpNextWakeMs(const HttpPort *port) {
    std::int64_t wake = INT64_MAX;
    for (const HttpConn *c : port->conns) {
        if (c->acquisition) continue;  // driven by the acquisitions' tick
        if (c->stream && port->streamClock.valid()) continue;  // driven by the streams' clock
        // Rounded up to whole milliseconds: a tick at 1000001 ns gives 2 ms. Rounded down, the
        // loop would wake before the tick is due and find nothing to sample.
        if (c->stream)
            wake = std::min(wake, (c->stream->nextNs + 999999) / 1000000);
        else
            wake = std::min(wake, c->deadlineMs);
    }
    return wake;
}

void httpTimers(HttpPort *port, std::int64_t nowMs) {
    std::int64_t nowNs = monotonicNs();
    // A copy, because sample, respond and drop can each take a connection out of `conns` during
    // the loop.
    std::vector<HttpConn *> all = port->conns;
    for (HttpConn *c : all) {
        if (c->acquisition) continue;
        if (c->stream) {
            if (!port->streamClock.valid() && c->stream->nextNs <= nowNs) port->sample(c, nowNs);
        } else if (nowMs >= c->deadlineMs) {
            // Nothing replied yet means that the request never became complete. If the 408 itself
            // cannot be sent at once, `replied` is set by then and the next call drops the
            // connection.
            if (!c->replied && c->out.empty())
                port->respond(c, 408, "application/json", errorJson("no complete request in time"));
            else
                port->drop(c);  // a reader that takes nothing of its reply
        }
    }
}

void HttpPort::accept(int listenFd, std::int64_t nowMs) {
    // Takes every waiting connection until accept4 fails, usually because none is left.
    for (;;) {
        struct sockaddr_storage addr {};
        socklen_t len = sizeof addr;
        int fd = accept4(listenFd, reinterpret_cast<struct sockaddr *>(&addr), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd == -1) return;
        Fd accepted(fd);
        // Over the limit the connection is accepted and closed at once by `accepted`. Left in the
        // backlog, it would keep the listening socket readable and wake the loop again and again.
        if (conns.size() >= kMaxHttpConnections) continue;
        if (!peerAllowed(addr, settings.allow)) {  // --allow covers this port too
            char address[INET6_ADDRSTRLEN];
            peerAddressText(addr, address);
            // The refused peer is disconnected before the messages are written, so it does not
            // hold a descriptor during the logging.
            accepted.reset();
            printf("morva: %s is not allowed: connection closed\n", address);
            logDenied(address);
            continue;
        }
        const int nodelay = 1;  // stream events go out as they are made
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        auto *c = new HttpConn;
        c->fd = std::move(accepted);
        peerAddressText(addr, c->address);
        c->deadlineMs = nowMs + kRequestTimeoutMs;
        conns.push_back(c);
        watch(c, EPOLLIN);
        // The request may have arrived already, so it is read without waiting for an event. This
        // call can delete `c`, which is why nothing uses it afterwards.
        readable(c, nowMs);
    }
}

void HttpPort::readable(HttpConn *c, std::int64_t nowMs) {
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(c->fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        // Reading goes on even for a connection whose input is dropped, because only recv tells
        // that the client has left.
        if (n > 0) {
            // A stream's client has nothing more to say; what it sends is dropped.
            if (c->stream || c->replied) continue;
            c->in.append(chunk, static_cast<std::size_t>(n));
            // Either form of blank line ends the head. The whole of `in` is searched, so an end
            // split over two chunks is found too.
            if (c->in.find("\r\n\r\n") != std::string::npos ||
                c->in.find("\n\n") != std::string::npos) {
                // handle may end in drop, so `c` must not be touched after it; the same holds for
                // respond below.
                handle(c, nowMs);
                return;
            }
            if (c->in.size() > kMaxRequestBytes) {
                respond(c, 431, "application/json", errorJson("request head too large"));
                return;
            }
            continue;
        }
        // Nothing more for now: epoll reports the socket again when data comes, and the deadline
        // covers a client that sends no more.
        if (n == -1 && (errno == EAGAIN || errno == EINTR)) return;
        drop(c);  // the client left (or reset)
        return;
    }
}

// Answers the request by its first line alone; header fields are not looked at. Each branch ends
// in a call that may delete `c`, so each returns right after it.
void HttpPort::handle(HttpConn *c, std::int64_t nowMs) {
    stats.httpRequests++;
    std::string line = c->in.substr(0, c->in.find_first_of("\r\n"));
    char method[16] = {}, target[4096] = {};
    // The widths are one less than the arrays and leave room for the terminating null.
    if (sscanf(line.c_str(), "%15s %4095s HTTP/", method, target) != 2 || target[0] != '/') {
        respond(c, 400, "application/json", errorJson("not an HTTP request line"));
        return;
    }
    if (strcmp(method, "GET") != 0) {
        respond(c, 405, "application/json", errorJson("only GET is served"));
        return;
    }
    std::string path = target, query;
    // Only the first '?' separates; later ones stay in the query.
    std::size_t mark = path.find('?');
    if (mark != std::string::npos) {
        query = path.substr(mark + 1);
        path.erase(mark);
    }
    if (path == "/api/stream") {
        startStream(c, query);
        return;
    }
    if (path == "/api/acquire") {
        startAcquisition(c, query);
        return;
    }
    if (path == "/metrics") {
        respond(c, 200, "text/plain; version=0.0.4; charset=utf-8", metricsText(nowMs));
        return;
    }
    if (path == "/api/status") {
        respond(c, 200, "application/json", statusJson(nowMs));
        return;
    }
    if (path == "/api/board") {
        std::string body, error;
        if (!boardJson(body, error)) {
            respond(c, 503, "application/json", errorJson(error));
            return;
        }
        respond(c, 200, "application/json", body);
        return;
    }
    if (path == "/favicon.ico") {  // browsers ask for it; there is none
        respond(c, 204, "text/plain", "");
        return;
    }
    const Asset *asset = findAsset(path == "/" ? "/index.html" : path.c_str());
    if (asset == nullptr) {
        respond(c, 404, "application/json", errorJson("no such page: " + path));
        return;
    }
    respond(c, 200, asset->type, std::string(reinterpret_cast<const char *>(asset->data), asset->size));
}

// Queues a complete reply and starts sending it. `replied` must be set before flush, which closes
// the connection only when it sees it. A short reply often leaves in this one call, and `c` is
// then already deleted on return.
void HttpPort::respond(HttpConn *c, int code, const char *type, const std::string &body) {
    char head[256];
    snprintf(head, sizeof head,
             "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
             "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
             code, reasonOf(code), type, body.size());
    c->out = head + body;
    c->sent = 0;
    c->replied = true;
    flush(c);
}

// What the running streams take of kMaxSamplesPerSecond: one of 3 channels at 100 per second
// counts as 300.
double HttpPort::samplesPerSecondInUse() const {
    double used = 0;
    for (const HttpConn *c : conns)
        if (c->stream) used += c->stream->rate * static_cast<double>(c->stream->channels.size());
    return used;
}

// /api/stream?channels=0/2,0/3&range=0&rate=100
void HttpPort::startStream(HttpConn *c, const std::string &query) {
    // The stream is built apart from the connection and moved into it only when accepted, so a
    // refusal still goes out as an ordinary reply and the budget below does not count this stream.
    auto s = std::make_unique<Stream>();
    std::string why, channels, range = "0", rate = "10";
    for (const auto &field : queryFields(query)) {
        if (field.first == "channels")
            channels = field.second;
        else if (field.first == "range")
            range = field.second;
        else if (field.first == "rate")
            rate = field.second;
        else
            why = "unknown parameter '" + field.first + "'";
    }
    // Both numbers are converted before they are checked; they are used only after the checks
    // below have passed. Each check runs only while `why` is empty, so an earlier complaint is
    // kept.
    char *end = nullptr;
    double requested = strtod(rate.c_str(), &end);
    unsigned long rangeIndex = strtoul(range.c_str(), nullptr, 10);
    if (why.empty() && channels.empty()) why = "channels=SUBDEVICE/CHANNEL,... is needed";
    if (why.empty()) parseChannels(channels, *s, why);
    if (why.empty() && (range.empty() || range.find_first_not_of("0123456789") != std::string::npos ||
                        range.size() > 5))
        why = "range '" + range + "' is not a number";
    // `!(requested > 0)` also catches NaN, which compares false with everything, and the upper
    // bound catches infinity. A rate between kMaxStreamRate and 1e6 is no error; it is lowered
    // below.
    if (why.empty() && (rate.empty() || *end != '\0' || !(requested > 0) || requested > 1e6))
        why = "rate '" + rate + "' is not a number of samples per second above 0";
    if (!why.empty()) {
        respond(c, 400, "application/json", errorJson(why));
        return;
    }
    s->range = static_cast<unsigned>(rangeIndex);
    // Every channel must answer before the stream starts.
    for (std::size_t i = 0; i < s->channels.size(); ++i) {
        double volts = 0;
        std::string error;
        if (!viewReadVolts(s->channels[i].first, s->channels[i].second, s->range, volts, error)) {
            respond(c, 400, "application/json", errorJson("channel " + s->names[i] + ": " + error));
            return;
        }
    }
    std::size_t streams = 0;
    for (const HttpConn *o : conns) streams += o->stream ? 1 : 0;
    // The rest of the budget is shared among the new stream's channels: with 2000 samples per
    // second in use, 4 channels get (4000 - 2000) / 4 = 500 events per second. Running streams
    // keep their rates.
    double room = (kMaxSamplesPerSecond - samplesPerSecondInUse()) /
                  static_cast<double>(s->channels.size());
    s->rate = std::min({requested, kMaxStreamRate, room});
    if (streams >= kMaxStreams || s->rate < 1) {
        respond(c, 503, "application/json", errorJson("the server streams as much as it can now"));
        return;
    }
    // A fixed send buffer: what a slow reader leaves behind is bounded here and in the queue.
    int sendBuffer = static_cast<int>(kStreamQueueBytes);
    setsockopt(c->fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // The rate lies between 1 and 1000 here, so the period is at least 1000000 ns and sample can
    // divide by it; 250 per second gives 4000000 ns.
    s->periodNs = static_cast<std::int64_t>(1e9 / s->rate);
    s->startNs = monotonicNs();
    // The first event is due at once.
    s->nextNs = s->startNs;
    std::string names;
    for (const std::string &n : s->names) names += (names.empty() ? "" : ",") + jsonString(n);
    char numbers[160];
    snprintf(numbers, sizeof numbers, "\"range\":%u,\"requested\":%s,\"rate\":%s", s->range,
             jsonNumber(requested).c_str(), jsonNumber(s->rate).c_str());
    c->out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n"
        "event: start\ndata: {\"channels\":[" + names + "]," + numbers + ",\"unit\":\"V\"}\n\n";
    // Sent only when the rate was lowered, so that the client can tell the cap from what it asked
    // for.
    if (s->rate < requested)
        c->out += "event: cap\ndata: {\"requested\":" + jsonNumber(requested) +
                  ",\"rate\":" + jsonNumber(s->rate) + "}\n\n";
    c->sent = 0;
    // The stream is in place and counted before flush runs, because flush may drop the connection,
    // and drop takes the count back when it sees a stream. armStreamClock looks only at `conns`,
    // so it may run even after such a drop.
    c->stream = std::move(s);
    stats.streams++;
    flush(c);
    armStreamClock();
}

// The stream's records follow the head on this connection until the acquisition's stream is over.
void HttpPort::startAcquisition(HttpConn *c, const std::string &query) {
    int code = 400;
    std::string why;
    std::unique_ptr<AcquisitionStream> acquisition = httpAcquire(query, c->address, code, why);
    if (!acquisition) {
        respond(c, code, "application/json", errorJson(why));
        return;
    }
    c->acquisition = std::move(acquisition);
    // From here the acquisition sends on this socket itself. It is told whether the descriptor is
    // already in the epoll set, and it calls acquisitionOver with `c` when it is done.
    c->acquisition->attach(c->fd.get(), epollFd, c, c->watching != 0, acquisitionOver, c);
}

// Deletes the connection and, with it, the AcquisitionStream that makes this call, so the caller
// must not touch its own members afterwards.
void HttpPort::acquisitionOver(void *conn) { thePort->drop(static_cast<HttpConn *>(conn)); }

// One event of samples, taken now, at the stream's clock. A tick that the loop could not keep
// is skipped, never made up with an event right after the last: two events never carry the
// same instant.
void HttpPort::sample(HttpConn *c, std::int64_t nowNs) {
    Stream &s = *c->stream;
    s.nextNs += s.periodNs;
    // Missed ticks are skipped by whole periods, which keeps the original grid. In ms, with period
    // 10, tick 100 and now 135: the next tick is first 110, then 110 + (25 / 10 + 1) * 10 = 140.
    if (s.nextNs <= nowNs) s.nextNs += ((nowNs - s.nextNs) / s.periodNs + 1) * s.periodNs;
    std::string event = "data: {\"t\":";
    char t[32];
    // The clock is read again instead of using `nowNs`, since streams sampled earlier in the same
    // round have taken time.
    snprintf(t, sizeof t, "%.6f", static_cast<double>(monotonicNs() - s.startNs) / 1e9);
    event += t;
    event += ",\"v\":[";
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        double volts = 0;
        std::string error;
        if (!viewReadVolts(s.channels[i].first, s.channels[i].second, s.range, volts, error)) {
            // One failing channel ends the stream: the half-built event is thrown away and the
            // error is queued behind the events that still wait.
            s.queue.push_back("event: error\ndata: {\"message\":" + jsonString(error) + "}\n\n");
            // No further tick comes while the error drains. Half of the maximum leaves room for
            // the rounding that httpNextWakeMs adds.
            s.nextNs = INT64_MAX / 2;
            c->replied = true;  // closed once the error has left
            flush(c);
            return;
        }
        event += (i ? "," : "") + jsonNumber(volts);
    }
    stats.streamSamples += s.channels.size();
    event += "]";
    // A running total, repeated in every event after the first loss. The event is built before the
    // loop below drops anything, so a loss shows first in the next event.
    if (s.dropped > 0) event += ",\"dropped\":" + std::to_string(s.dropped);
    event += "}\n\n";
    s.queued += event.size();
    s.queue.push_back(std::move(event));
    // The newest event stays even if it alone exceeds the limit, so a slow reader gets recent
    // samples with a gap before them.
    while (s.queued > kStreamQueueBytes && s.queue.size() > 1) {
        s.queued -= s.queue.front().size();
        s.queue.pop_front();
        s.dropped++;
        stats.streamDropped++;
    }
    flush(c);
}

// The streams' clock: a timer of the monotonic clock in nanoseconds, set to the next tick of
// the stream that is due first, so that a stream's events keep their spacing to well under a
// millisecond (the loop's own wait counts whole milliseconds).
void HttpPort::armStreamClock() {
    if (!streamClock.valid()) return;
    std::int64_t next = INT64_MAX;
    for (const HttpConn *c : conns)
        if (c->stream) next = std::min(next, c->stream->nextNs);
    struct itimerspec when {};
    if (next != INT64_MAX) {
        // An all-zero time would disarm the timer, which is wanted only when there is no stream. A
        // time already past makes it fire at once.
        next = std::max<std::int64_t>(next, 1);
        when.it_value.tv_sec = static_cast<time_t>(next / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(next % 1000000000);
    }
    // The interval stays zero, so the timer fires once and streamTick has to arm it again.
    timerfd_settime(streamClock.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void HttpPort::streamTick() {
    std::uint64_t expirations = 0;
    // Empties the expiration count, or epoll would go on reporting the timer. The descriptor is
    // non-blocking, so the loop ends once the count is taken.
    while (read(streamClock.get(), &expirations, sizeof expirations) > 0) {
    }
    std::int64_t now = monotonicNs();
    // A copy, as sample can drop the connection it is given.
    std::vector<HttpConn *> all = conns;
    for (HttpConn *c : all)
        if (c->stream && c->stream->nextNs <= now) sample(c, now);
    armStreamClock();
}

// Sends what it can without waiting, then either waits for room, closes a finished connection or
// goes back to reading. It may delete `c`, so callers must not use it afterwards without looking
// it up in `conns`.
void HttpPort::flush(HttpConn *c) {
    for (;;) {
        // `out` is refilled only when all of it has left, so events follow each other whole and in
        // order. Small events are joined up to about 16 KB for one send; whatever stays in the
        // queue can still be dropped by sample.
        if (c->sent == c->out.size() && c->stream && !c->stream->queue.empty()) {
            Stream &s = *c->stream;
            c->out.clear();
            c->sent = 0;
            while (!s.queue.empty() && c->out.size() < 16384) {
                c->out += s.queue.front();
                s.queued -= s.queue.front().size();
                s.queue.pop_front();
            }
        }
        if (c->sent == c->out.size()) break;
        ssize_t n = send(c->fd.get(), c->out.data() + c->sent, c->out.size() - c->sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
            // The socket is full: EPOLLOUT brings the loop back here, and `sent` marks where to go
            // on.
            watch(c, EPOLLIN | EPOLLOUT);
            return;
        }
        drop(c);
        return;
    }
    // For a stream, `replied` means that it failed in sample; its queue has to be empty so that
    // the error event gets out first.
    if (c->replied && (!c->stream || c->stream->queue.empty())) {
        shutdown(c->fd.get(), SHUT_WR);
        drop(c);
        return;
    }
    // EPOLLOUT is taken off again, because a socket with room is always writable and would wake
    // the loop without pause.
    watch(c, EPOLLIN);
}

// A `watching` of 0 means not yet in the epoll set, which decides between adding and modifying.
// Events must therefore not be 0, or the next call would try to add the descriptor again.
void HttpPort::watch(HttpConn *c, std::uint32_t events) {
    if (c->watching == events) return;
    struct epoll_event ev {};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(epollFd, c->watching == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c->fd.get(), &ev);
    c->watching = events;
}

// The connection leaves the epoll set with its descriptor, which its record closes.
void HttpPort::drop(HttpConn *c) {
    // Undoes the count made in startStream; the stream must be looked at before the delete.
    if (c->stream) stats.streams--;
    conns.erase(std::remove(conns.begin(), conns.end(), c), conns.end());
    delete c;
    bool streaming = false;
    // The view is closed when no stream is left. That also covers a stream refused after its
    // channels were read, since its reply ends here as well.
    for (const HttpConn *o : conns) streaming = streaming || o->stream != nullptr;
    if (!streaming) viewClose();
}
