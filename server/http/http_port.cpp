// The HTTP port: one request per connection (the reply ends with the connection), except for the
// sample stream, which goes on until the client leaves. Every socket is non-blocking and watched
// by the server's one event loop; nothing here waits, and every wake-up gives a connection a
// bounded turn (one read, a listener a few accepts), so that no peer can keep the loop.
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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access.h"
#include "clock.h"
#include "console.h"
#include "descriptor_budget.h"
#include "fd.h"
#include "http_acquire.h"
#include "http_request.h"
#include "http_text.h"
#include "listener.h"
#include "settings.h"
#include "stats.h"
#include "stream_params.h"
#include "traffic_log.h"
#include "view.h"
#include "www_assets.h"

namespace {

constexpr std::size_t kMaxRequestBytes = 8192;
// A reader has this long to take its whole reply.
constexpr int kReplyTimeoutMs = 10000;
// After the reply, what a client still sends is read (and dropped) this long before the close,
// so that the close does not reset the connection under the reply.
constexpr int kLingerMs = 1000;
constexpr std::size_t kMaxHttpConnections = 64;
constexpr std::size_t kMaxConnectionsPerPeer = 16;
// Connections taken from a listener per wake-up: a flood waits its turn with everything else.
constexpr int kAcceptsPerTurn = 8;
// What a connection that has its reply or its stream may still send before it is closed.
constexpr std::size_t kMaxInputAfterRequest = 16384;
// How long accepting pauses when the system has no descriptor for another connection.
constexpr int kAcceptPauseMs = 100;
// Refusals of one kind are told on the console at most this often.
constexpr std::int64_t kRefusalReportMs = 10000;

// Streams: per stream, per peer address and over all of them. No stream and no peer may take
// the whole budget, so that a page opened meanwhile still gets its plot.
constexpr double kMaxStreamRate = 1000;        // samplings per second of one stream
constexpr double kMaxSamplesPerSecond = 4000;  // channel samples per second, all streams
constexpr double kMaxStreamSamples = 2000;     // of one stream
constexpr double kMaxPeerSamples = 3000;       // of one peer address's streams
constexpr std::size_t kMaxStreams = 8;
constexpr std::size_t kMaxPeerStreams = 4;
// Events waiting for a slow reader beyond this are dropped, oldest first.
constexpr std::size_t kStreamQueueBytes = 64 * 1024;

struct Stream {
    StreamParams params;
    double rate = 0;  // granted
    std::int64_t periodNs = 0;
    std::int64_t startNs = 0;
    std::int64_t nextNs = 0;
    std::deque<std::string> queue;  // events not yet handed to the socket
    std::size_t queued = 0;         // their bytes
    std::uint64_t dropped = 0;
    std::uint64_t skipped = 0;  // ticks of the clock that passed without an event
};

struct HttpConn {
    Fd fd;
    char address[INET6_ADDRSTRLEN] = {};
    std::int64_t acceptedMs = 0;
    std::string in;
    std::string out;  // what is being sent
    std::size_t sent = 0;
    std::int64_t deadlineMs = 0;
    std::uint32_t watching = 0;  // epoll events registered
    bool registered = false;     // in the epoll set
    bool replied = false;        // the whole reply is in out: close once it has left
    bool lingering = false;      // the reply has left; the client's last bytes are read
    bool inputEnded = false;     // the client has closed its side
    bool headOnly = false;       // HEAD: the reply without its body
    std::size_t ignored = 0;     // bytes the client sent after its request
    const char *pathLabel = "other";  // the path as the metrics count it
    std::string extraHeaders;         // CORS header lines for this request
    std::unique_ptr<Stream> stream;
    std::unique_ptr<AcquisitionStream> acquisition;  // /api/acquire: its events go there

    bool waitingForRequest() const { return !replied && !stream && !acquisition; }
};

struct RefusalReport {
    std::int64_t nextMs = 0;
    std::uint64_t unreported = 0;
};

// What the streams take, over all of them and for one peer.
struct StreamLoad {
    std::size_t streams = 0, peerStreams = 0;
    double samples = 0, peerSamples = 0;
};

}  // namespace

struct HttpPort {
    int epollFd = -1;
    std::vector<int> listenFds;  // the epoll tag of each is its element's address
    std::vector<HttpConn *> conns;
    // Records of closed connections, freed after the loop has handled the events it collected
    // with them: an event of the same batch may still name one.
    std::vector<HttpConn *> closed;
    bool accepting = true;             // the listeners are watched
    std::int64_t pausedUntilMs = 0;    // accepting is paused until then (0: not paused)
    bool shortOfDescriptors = false;   // an episode of failed accepts was reported
    std::map<std::string, RefusalReport> reports;
    Fd streamClock;  // timerfd of the streams' ticks; its epoll tag is its address
    bool streamsDue = false;  // the clock has fired: sample the streams that are due

    void acceptSome(int listenFd, std::int64_t nowMs);
    void admit(Fd fd, const struct sockaddr_storage &addr, std::int64_t nowMs);
    const char *admission(const char *address, std::int64_t nowMs);
    void refuseNew(Fd fd, const char *address, const char *reason, std::int64_t nowMs);
    bool evictIdle(const char *peer, std::int64_t nowMs);
    void closeWith(HttpConn *c, int code, const char *why);
    void refused(const char *reason, const char *address, std::int64_t nowMs);
    void pauseAccepting(int err, std::int64_t nowMs);
    void watchListeners(bool on);
    void readable(HttpConn *c, std::int64_t nowMs);
    void discardInput(HttpConn *c, std::int64_t nowMs);
    void handle(HttpConn *c, std::size_t headBytes, std::int64_t nowMs);
    void route(HttpConn *c, const std::string &path, const std::string &query);
    void respond(HttpConn *c, int code, const char *type, const std::string &body,
                 const std::string &headers = "");
    void refuseRequest(HttpConn *c, int code, const std::string &why,
                       const std::string &headers = "");
    void startStream(HttpConn *c, const std::string &query);
    bool grantRate(const HttpConn *c, const StreamParams &p, double &rate, std::string &why) const;
    void beginStream(HttpConn *c, std::unique_ptr<Stream> s, const std::string &head);
    void startAcquisition(HttpConn *c, const std::string &query);
    static void acquisitionOver(void *conn);
    void sample(HttpConn *c, std::int64_t nowNs);
    void armStreamClock();
    void streamTick();
    void flush(HttpConn *c);
    void finish(HttpConn *c);
    void watch(HttpConn *c, std::uint32_t events);
    void drop(HttpConn *c);
    void freeClosed();
    bool isClosed(const HttpConn *c) const;
    std::size_t connectionsOf(const char *peer) const;
    StreamLoad streamLoad(const char *peer) const;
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
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string errorJson(const std::string &message) {
    return "{\"error\":" + jsonString(message) + "}\n";
}

// The path as the metrics count it: the port's own paths and files, anything else as "other".
const char *pathLabel(const std::string &path) {
    static const char *const kPaths[] = {"/metrics", "/api/status", "/api/board", "/api/stream",
                                         "/favicon.ico"};
    for (const char *known : kPaths)
        if (path == known) return known;
    if (path == "/") return "/";
    const Asset *asset = findAsset(path.c_str());
    return asset != nullptr ? asset->path : "other";
}

// The CORS header lines of a reply to rq for a path that other origins' pages may read.
std::string corsHeaders(const HttpRequest &rq, const std::string &path) {
    if (settings.httpCors.empty() || (path != "/metrics" && path.compare(0, 5, "/api/") != 0))
        return "";
    int count = 0;
    std::string_view origin = headerValue(rq, "origin", count);
    std::string allowed =
        allowedOrigin(count == 1 ? origin : std::string_view(), settings.httpCors);
    std::string lines;
    if (!allowed.empty()) lines = "Access-Control-Allow-Origin: " + allowed + "\r\n";
    if (allowed != "*") lines += "Vary: Origin\r\n";  // the reply depends on who asks
    return lines;
}

HttpPort *thePort = nullptr;  // the one port, for the acquisitions' callbacks

}  // namespace

// On the addresses of --listen, or else on every address of both families (IPv4 alone where the
// host has no IPv6).
HttpPort *httpStart(int epollFd) {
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
    for (int &fd : port->listenFds) {
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (listen(fd, SOMAXCONN) != 0) {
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
    if (port->streamClock.valid()) {
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.ptr = &port->streamClock;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, port->streamClock.get(), &ev) != 0)
            port->streamClock.reset();  // the loop's own wait drives the streams then
    }
    printf("morva: HTTP port %d\n", boundPort(port->listenFds.front()));
    fflush(stdout);
    stats.keepRecords = true;
    thePort = port.get();
    return port.release();
}

bool httpOwns(const HttpPort *port, const void *tag) {
    if (tag == &port->streamClock) return true;
    for (const int &fd : port->listenFds)
        if (tag == &fd) return true;
    return std::find(port->conns.begin(), port->conns.end(), tag) != port->conns.end() ||
           port->isClosed(static_cast<const HttpConn *>(tag));
}

void httpEvent(HttpPort *port, void *tag, std::uint32_t events, std::int64_t nowMs) {
    // The streams are sampled with the timers, once every event of this wait is handled: a
    // stream dropped now could still have an event waiting in the same batch.
    if (tag == &port->streamClock) {
        port->streamsDue = true;
        return;
    }
    for (const int &fd : port->listenFds) {
        if (tag == &fd) {
            port->acceptSome(fd, nowMs);
            return;
        }
    }
    auto *c = static_cast<HttpConn *>(tag);
    if (port->isClosed(c)) return;
    if (c->acquisition) {
        c->acquisition->event(events);
        return;
    }
    if (events & EPOLLERR) {
        port->drop(c);
        return;
    }
    if (events & (EPOLLIN | EPOLLHUP)) {
        port->readable(c, nowMs);
        if (std::find(port->conns.begin(), port->conns.end(), c) == port->conns.end()) return;
    }
    if (events & EPOLLOUT) {
        port->flush(c);
        if (std::find(port->conns.begin(), port->conns.end(), c) == port->conns.end()) return;
    }
    // Nothing can go either way any more on a connection shut in both directions.
    if ((events & EPOLLHUP) && c->inputEnded) port->drop(c);
}

std::int64_t httpNextWakeMs(const HttpPort *port) {
    std::int64_t wake = port->pausedUntilMs > 0 ? port->pausedUntilMs : INT64_MAX;
    for (const HttpConn *c : port->conns) {
        if (c->acquisition) continue;  // driven by the acquisitions' tick
        if (c->stream && !c->replied && port->streamClock.valid()) continue;  // the streams' clock
        if (c->stream && !c->replied)
            wake = std::min(wake, (c->stream->nextNs + 999999) / 1000000);
        else
            wake = std::min(wake, c->deadlineMs);
    }
    return wake;
}

void httpTimers(HttpPort *port, std::int64_t nowMs) {
    port->freeClosed();
    if (port->pausedUntilMs > 0 && nowMs >= port->pausedUntilMs) {
        port->pausedUntilMs = 0;
        port->watchListeners(true);
    }
    if (port->streamsDue) port->streamTick();
    std::int64_t nowNs = monotonicNs();
    std::vector<HttpConn *> all = port->conns;
    for (HttpConn *c : all) {
        if (c->acquisition) continue;
        if (c->stream && !c->replied) {
            if (!port->streamClock.valid() && c->stream->nextNs <= nowNs) port->sample(c, nowNs);
        } else if (nowMs >= c->deadlineMs) {
            if (c->waitingForRequest()) {
                port->refused("read_deadline", c->address, nowMs);
                port->closeWith(c, 408, "no complete request in time");
            } else {
                port->drop(c);  // a reader that takes nothing of its reply, or a lingering close
            }
        }
    }
}

void HttpPort::acceptSome(int listenFd, std::int64_t nowMs) {
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        struct sockaddr_storage addr {};
        socklen_t len = sizeof addr;
        int fd = accept4(listenFd, reinterpret_cast<struct sockaddr *>(&addr), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd == -1) {
            int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                pauseAccepting(err, nowMs);
            // Other failures concern that one connection, which is gone; the rest wait their turn.
            if (err != ECONNABORTED && err != EPROTO && err != EPERM) return;
            continue;
        }
        if (shortOfDescriptors) {
            shortOfDescriptors = false;
            printf("morva: HTTP port: accepting again\n");
        }
        admit(Fd(fd), addr, nowMs);
    }
}

// The listeners leave epoll until the pause is over, so that a listener the system cannot take
// a connection from does not wake the loop over and over. Said once for each shortage.
void HttpPort::pauseAccepting(int err, std::int64_t nowMs) {
    pausedUntilMs = nowMs + kAcceptPauseMs;
    watchListeners(false);
    if (shortOfDescriptors) return;
    shortOfDescriptors = true;
    stats.httpAcceptPauses++;
    reportErrno("morva: HTTP port: accept (accepting paused)", err);
}

void HttpPort::watchListeners(bool on) {
    if (accepting == on) return;
    for (int &fd : listenFds) {
        struct epoll_event ev {};
        ev.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
        ev.data.ptr = &fd;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
    }
    accepting = on;
}

void HttpPort::admit(Fd fd, const struct sockaddr_storage &addr, std::int64_t nowMs) {
    char address[INET6_ADDRSTRLEN];
    peerAddressText(addr, address);
    if (!peerAllowed(addr, settings.allow)) {  // --allow covers this port too
        fd.reset();
        statsHttpRefused("denied");
        printf("morva: %s is not allowed: connection closed\n", address);
        logDenied(address);
        return;
    }
    const char *reason = admission(address, nowMs);
    if (reason != nullptr) {
        refuseNew(std::move(fd), address, reason, nowMs);
        return;
    }
    const int nodelay = 1;  // stream events go out as they are made
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    budgetTake(PortKind::Http);  // admission found the room
    auto *c = new HttpConn;
    c->fd = std::move(fd);
    memcpy(c->address, address, sizeof c->address);
    c->acceptedMs = nowMs;
    c->deadlineMs = nowMs + settings.readTimeoutMs;
    conns.push_back(c);
    stats.httpOpen = conns.size();
    watch(c, EPOLLIN);
    readable(c, nowMs);
}

// Why a new connection of address cannot be taken (a refusal reason), or null. Room is made
// first from connections that still owe their request, oldest first: a peer that opens
// connections and says nothing loses its own before anyone else's.
const char *HttpPort::admission(const char *address, std::int64_t nowMs) {
    if (!budgetRoom(PortKind::Http)) return "descriptors";
    if (connectionsOf(address) >= kMaxConnectionsPerPeer && !evictIdle(address, nowMs))
        return "peer_limit";
    if (conns.size() >= kMaxHttpConnections && !evictIdle(nullptr, nowMs)) return "port_full";
    return nullptr;
}

// A short 503 in what the socket takes at once, and the close.
void HttpPort::refuseNew(Fd fd, const char *address, const char *reason, std::int64_t nowMs) {
    const char *why = strcmp(reason, "descriptors") == 0 ? "the server has no descriptor to spare"
                      : strcmp(reason, "peer_limit") == 0
                          ? "too many connections from this address"
                          : "the HTTP port is serving as many connections as it takes";
    std::string body = errorJson(why);
    std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body.size()) +
                        "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
    if (send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
        shutdown(fd.get(), SHUT_WR);
    refused(reason, address, nowMs);
}

// Closes the connection of peer (of any peer: null) that has waited longest for its request.
bool HttpPort::evictIdle(const char *peer, std::int64_t nowMs) {
    HttpConn *oldest = nullptr;
    for (HttpConn *c : conns)
        if (c->waitingForRequest() && (peer == nullptr || strcmp(c->address, peer) == 0) &&
            (oldest == nullptr || c->acceptedMs < oldest->acceptedMs))
            oldest = c;
    if (oldest == nullptr) return false;
    refused("evicted", oldest->address, nowMs);
    closeWith(oldest, 408, "closed to make room for newer connections: the request did not come");
    return true;
}

// A connection closed at once with a short reply, as much of it as the socket takes.
void HttpPort::closeWith(HttpConn *c, int code, const char *why) {
    std::string body = errorJson(why);
    std::string reply = "HTTP/1.1 " + std::to_string(code) + " " + reasonOf(code) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (send(c->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        shutdown(c->fd.get(), SHUT_WR);
        statsHttpReply(c->pathLabel, code);
    }
    drop(c);
}

// Counted always; told on the console once, then at most every kRefusalReportMs with the number
// of those not told, so that a flood cannot flood the console too.
void HttpPort::refused(const char *reason, const char *address, std::int64_t nowMs) {
    statsHttpRefused(reason);
    RefusalReport &r = reports[reason];
    if (nowMs < r.nextMs) {
        r.unreported++;
        return;
    }
    printf("morva: HTTP port: connection from %s closed (%s)", address, reason);
    if (r.unreported > 0)
        printf("; %llu more since the last such line",
               static_cast<unsigned long long>(r.unreported));
    printf("\n");
    r.unreported = 0;
    r.nextMs = nowMs + kRefusalReportMs;
}

std::size_t HttpPort::connectionsOf(const char *peer) const {
    auto fromPeer = [peer](const HttpConn *c) { return strcmp(c->address, peer) == 0; };
    return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), fromPeer));
}

StreamLoad HttpPort::streamLoad(const char *peer) const {
    StreamLoad load;
    for (const HttpConn *c : conns) {
        if (!c->stream) continue;
        double samples = c->stream->rate * static_cast<double>(c->stream->params.channels.size());
        bool same = strcmp(c->address, peer) == 0;
        load.streams++;
        load.samples += samples;
        load.peerStreams += same ? 1 : 0;
        load.peerSamples += same ? samples : 0;
    }
    return load;
}

// One read per turn. A connection that has had its request may only close: what it sends is
// dropped, and past a small allowance it is closed.
void HttpPort::readable(HttpConn *c, std::int64_t nowMs) {
    if (!c->waitingForRequest()) {
        discardInput(c, nowMs);
        return;
    }
    char chunk[4096];
    std::size_t room = std::min(sizeof chunk, kMaxRequestBytes + 1 - c->in.size());
    ssize_t n = recv(c->fd.get(), chunk, room, MSG_DONTWAIT);
    if (n == -1 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        drop(c);  // the client left (or reset) before its request was whole
        return;
    }
    c->in.append(chunk, static_cast<std::size_t>(n));
    std::size_t head = headLength(c->in);
    if (head > 0) {
        handle(c, head, nowMs);
        return;
    }
    if (c->in.size() > kMaxRequestBytes)
        refuseRequest(c, 431, "request head too large");
}

void HttpPort::discardInput(HttpConn *c, std::int64_t nowMs) {
    char chunk[4096];
    ssize_t n = recv(c->fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == -1 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0) {
        c->ignored += static_cast<std::size_t>(n);
        if (c->ignored <= kMaxInputAfterRequest) return;
        if (!c->lingering) refused("input_cap", c->address, nowMs);
        drop(c);
        return;
    }
    // The end of the client's side: a stream's reader has left, a lingering close is done; a
    // reply still under way goes on without watching for input.
    if (n == -1 || c->stream || c->lingering) {
        drop(c);
        return;
    }
    c->inputEnded = true;
    watch(c, c->watching);
}

void HttpPort::handle(HttpConn *c, std::size_t headBytes, std::int64_t nowMs) {
    (void)nowMs;
    c->ignored = c->in.size() - headBytes;
    HttpRequest rq;
    std::string why;
    if (!parseHead(std::string_view(c->in.data(), headBytes), rq, why)) {
        refuseRequest(c, 400, why);
        return;
    }
    std::string path = rq.target, query;
    std::size_t mark = path.find('?');
    if (mark != std::string::npos) {
        query = path.substr(mark + 1);
        path.erase(mark);
    }
    c->pathLabel = pathLabel(path);
    c->headOnly = rq.method == "HEAD";
    c->extraHeaders = corsHeaders(rq, path);
    int code = 400;
    if (!framingAcceptable(rq, why) || !hostAcceptable(rq, settings.httpHosts, code, why)) {
        refuseRequest(c, code, why);
        return;
    }
    if (rq.method != "GET" && rq.method != "HEAD") {
        refuseRequest(c, 405, "only GET and HEAD are served", "Allow: GET, HEAD\r\n");
        return;
    }
    if (path.empty() || path[0] != '/') {
        refuseRequest(c, 400, "not a path: " + path);
        return;
    }
    route(c, path, query);
}

void HttpPort::route(HttpConn *c, const std::string &path, const std::string &query) {
    if (path == "/api/stream") {
        startStream(c, query);
        return;
    }
    if (path == "/api/acquire") {
        startAcquisition(c, query);
        return;
    }
    if (path == "/metrics") {
        respond(c, 200, "text/plain; version=0.0.4; charset=utf-8", metricsText());
        return;
    }
    if (path == "/api/status") {
        respond(c, 200, "application/json", statusJson(monotonicMs()));
        return;
    }
    if (path == "/api/board") {
        std::string body, error;
        if (!boardJson(body, error)) {
            refuseRequest(c, 503, error);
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
        refuseRequest(c, 404, "no such page: " + path);
        return;
    }
    respond(c, 200, asset->type,
            std::string(reinterpret_cast<const char *>(asset->data), asset->size));
}

void HttpPort::respond(HttpConn *c, int code, const char *type, const std::string &body,
                       const std::string &headers) {
    c->out = "HTTP/1.1 " + std::to_string(code) + " " + reasonOf(code) + "\r\nContent-Type: " +
             type + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nCache-Control: no-store\r\n" + headers + c->extraHeaders +
             "Connection: close\r\n\r\n";
    if (!c->headOnly) c->out += body;
    c->sent = 0;
    c->replied = true;
    c->deadlineMs = monotonicMs() + kReplyTimeoutMs;
    statsHttpReply(c->pathLabel, code);
    flush(c);
}

void HttpPort::refuseRequest(HttpConn *c, int code, const std::string &why,
                             const std::string &headers) {
    respond(c, code, "application/json", errorJson(why), headers);
}

// /api/stream?channels=0/2,0/3&range=0&rate=100
void HttpPort::startStream(HttpConn *c, const std::string &query) {
    auto s = std::make_unique<Stream>();
    std::string why;
    if (!parseStreamQuery(query, s->params, why)) {
        refuseRequest(c, 400, why);
        return;
    }
    const StreamParams &p = s->params;
    // Every channel must answer before the stream starts.
    for (std::size_t i = 0; i < p.channels.size(); ++i) {
        double volts = 0;
        std::string error;
        if (!viewReadVolts(p.channels[i].first, p.channels[i].second, p.range, volts, error)) {
            refuseRequest(c, 400, "channel " + p.names[i] + ": " + error);
            return;
        }
    }
    if (!grantRate(c, p, s->rate, why)) {
        refuseRequest(c, 503, why);
        return;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n" +
        c->extraHeaders + "Connection: close\r\n\r\n";
    statsHttpReply(c->pathLabel, 200);
    if (!c->headOnly) {
        beginStream(c, std::move(s), head);
        return;
    }
    c->out = head;  // what GET would start, without starting it
    c->replied = true;
    c->deadlineMs = monotonicMs() + kReplyTimeoutMs;
    flush(c);
}

// The rate the budget leaves for a stream of c's peer: what was asked, or less (not below one
// sampling per second unless that much was asked); false with why when there is no room.
bool HttpPort::grantRate(const HttpConn *c, const StreamParams &p, double &rate,
                         std::string &why) const {
    StreamLoad load = streamLoad(c->address);
    if (load.streams >= kMaxStreams) {
        why = "the server streams as much as it can now (" + std::to_string(kMaxStreams) +
              " streams)";
        return false;
    }
    if (load.peerStreams >= kMaxPeerStreams) {
        why = "this address has " + std::to_string(kMaxPeerStreams) +
              " streams open: close one first";
        return false;
    }
    double room = std::min({kMaxStreamSamples, kMaxPeerSamples - load.peerSamples,
                            kMaxSamplesPerSecond - load.samples});
    rate = std::min({p.rate, kMaxStreamRate, room / static_cast<double>(p.channels.size())});
    if (rate >= std::min(p.rate, 1.0)) return true;
    why = "the stream budget has " + jsonNumber(std::max(room, 0.0)) +
          " channel samples per second left for this address (4000 for all streams, 3000 for "
          "one address)";
    return false;
}

void HttpPort::beginStream(HttpConn *c, std::unique_ptr<Stream> s, const std::string &head) {
    const StreamParams &p = s->params;
    // A fixed send buffer: what a slow reader leaves behind is bounded here and in the queue.
    int sendBuffer = static_cast<int>(kStreamQueueBytes);
    setsockopt(c->fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    s->periodNs = static_cast<std::int64_t>(1e9 / s->rate);
    s->startNs = monotonicNs();
    s->nextNs = s->startNs;
    std::string names;
    for (const std::string &n : p.names) names += (names.empty() ? "" : ",") + jsonString(n);
    c->out = head + "event: start\ndata: {\"channels\":[" + names + "],\"range\":" +
             std::to_string(p.range) + ",\"requested\":" + jsonNumber(p.rate) +
             ",\"rate\":" + jsonNumber(s->rate) + ",\"unit\":\"V\"}\n\n";
    if (s->rate < p.rate)
        c->out += "event: cap\ndata: {\"requested\":" + jsonNumber(p.rate) +
                  ",\"rate\":" + jsonNumber(s->rate) + "}\n\n";
    c->sent = 0;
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
    c->acquisition->attach(c->fd.get(), epollFd, c, c->watching != 0, acquisitionOver, c);
}

void HttpPort::acquisitionOver(void *conn) { thePort->drop(static_cast<HttpConn *>(conn)); }

// One event of samples, taken now, at the stream's clock. A tick that the loop could not keep
// is skipped, never made up with an event right after the last: two events never carry the
// same instant.
void HttpPort::sample(HttpConn *c, std::int64_t nowNs) {
    Stream &s = *c->stream;
    const StreamParams &p = s.params;
    s.nextNs += s.periodNs;
    if (s.nextNs <= nowNs) {
        std::int64_t missed = (nowNs - s.nextNs) / s.periodNs + 1;
        s.nextNs += missed * s.periodNs;
        s.skipped += static_cast<std::uint64_t>(missed);
    }
    std::string event = "data: {\"t\":";
    char t[32];
    snprintf(t, sizeof t, "%.6f", static_cast<double>(monotonicNs() - s.startNs) / 1e9);
    event += t;
    event += ",\"v\":[";
    for (std::size_t i = 0; i < p.channels.size(); ++i) {
        double volts = 0;
        std::string error;
        if (!viewReadVolts(p.channels[i].first, p.channels[i].second, p.range, volts, error)) {
            s.queue.push_back("event: error\ndata: {\"message\":" + jsonString(error) + "}\n\n");
            s.nextNs = INT64_MAX / 2;
            c->replied = true;  // closed once the error has left
            c->deadlineMs = monotonicMs() + kReplyTimeoutMs;
            flush(c);
            return;
        }
        event += (i ? "," : "") + jsonNumber(volts);
    }
    stats.streamSamples += p.channels.size();
    event += "]";
    if (s.dropped > 0) event += ",\"dropped\":" + std::to_string(s.dropped);
    if (s.skipped > 0) event += ",\"skipped\":" + std::to_string(s.skipped);
    event += "}\n\n";
    s.queued += event.size();
    s.queue.push_back(std::move(event));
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
        next = std::max<std::int64_t>(next, 1);
        when.it_value.tv_sec = static_cast<time_t>(next / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(next % 1000000000);
    }
    timerfd_settime(streamClock.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void HttpPort::streamTick() {
    streamsDue = false;
    std::uint64_t expirations = 0;
    while (read(streamClock.get(), &expirations, sizeof expirations) > 0) {
    }
    std::int64_t now = monotonicNs();
    std::vector<HttpConn *> all = conns;
    for (HttpConn *c : all)
        if (c->stream && !c->replied && c->stream->nextNs <= now) sample(c, now);
    armStreamClock();
}

void HttpPort::flush(HttpConn *c) {
    if (c->lingering) return;
    for (;;) {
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
            watch(c, EPOLLIN | EPOLLOUT);
            return;
        }
        drop(c);
        return;
    }
    if (c->replied && (!c->stream || c->stream->queue.empty())) {
        finish(c);
        return;
    }
    watch(c, EPOLLIN);
}

// The reply has left. The connection is closed at once unless the client has sent bytes that
// were not read: closing over them would reset the connection and could take the reply with it,
// so they are read and dropped first, for a moment and up to the allowance.
void HttpPort::finish(HttpConn *c) {
    shutdown(c->fd.get(), SHUT_WR);
    char chunk[4096];
    ssize_t n = c->inputEnded ? 0 : recv(c->fd.get(), chunk, sizeof chunk, MSG_DONTWAIT | MSG_PEEK);
    if (n <= 0) {
        drop(c);
        return;
    }
    c->lingering = true;
    c->deadlineMs = monotonicMs() + kLingerMs;
    watch(c, EPOLLIN);
}

void HttpPort::watch(HttpConn *c, std::uint32_t events) {
    if (c->inputEnded) events &= ~static_cast<std::uint32_t>(EPOLLIN);
    if (c->registered && c->watching == events) return;
    struct epoll_event ev {};
    ev.events = events;
    ev.data.ptr = c;
    epoll_ctl(epollFd, c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd.get(), &ev);
    c->registered = true;
    c->watching = events;
}

// The connection leaves the epoll set with its descriptor, closed here; its record goes once the
// loop is done with the events of this wake-up.
void HttpPort::drop(HttpConn *c) {
    if (c->stream) stats.streams--;
    auto listed = std::find(conns.begin(), conns.end(), c);
    if (listed != conns.end()) {
        conns.erase(listed);
        budgetRelease(PortKind::Http);
    }
    stats.httpOpen = conns.size();
    c->fd.reset();
    c->stream.reset();
    closed.push_back(c);
    bool streaming = false;
    for (const HttpConn *o : conns) streaming = streaming || o->stream != nullptr;
    if (!streaming) viewClose();
}

void HttpPort::freeClosed() {
    for (HttpConn *c : closed) delete c;
    closed.clear();
}

bool HttpPort::isClosed(const HttpConn *c) const {
    return std::find(closed.begin(), closed.end(), c) != closed.end();
}
