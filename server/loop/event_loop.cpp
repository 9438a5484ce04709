// The serving loop: accepts and reads any number of connections at once, without waiting on any
// one of them, and runs their requests strictly one at a time, in the order in which they became
// complete. A set-up command's program runs while the loop goes on accepting and reading; the
// requests that become complete meanwhile wait in line until it has ended.
//
// While nothing is in progress the loop waits in accept itself, as a one-connection-at-a-time
// server would: a client that sends its request at once is then served with no more system calls
// than that. As soon as a connection has to wait for its bytes, a program runs or requests wait,
// every descriptor is watched through epoll with deadlines; with several listening sockets, always.
// A peer that the allowlist does not cover is closed right after accept, before anything is read.
#include "event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "access.h"
#include "acquire_stream.h"
#include "clock.h"
#include "connection.h"
#include "console.h"
#include "fd.h"
#include "http_port.h"
#include "listener.h"
#include "executor.h"
#include "parser.h"
#include "protocol.h"
#include "reader.h"
#include "reply.h"
#include "server_files.h"
#include "settings.h"
#include "setup_cmds.h"
#include "stats.h"
#include "traffic_log.h"

namespace {

// Descriptors shorter than this many below the limit are kept for the server's files, the
// programs it starts and the spare descriptor; at most kMaxProtocolConnections are open at once.
constexpr int kReservedDescriptors = 32;
constexpr std::size_t kMaxProtocolConnections = 1024;
// How long accepting pauses after a failure that the next attempt would only repeat.
constexpr int kAcceptPauseMs = 100;
// How often a running program is looked at where its end cannot be watched through a pidfd.
constexpr int kChildPollMs = 50;

// epoll data of the descriptors that are not connections: listener i has &listenerTags[i].
constexpr std::size_t kMaxListeners = 64;
char listenerTags[kMaxListeners], childTag;

volatile sig_atomic_t reopenRequested = 0;

void onHangup(int) { reopenRequested = 1; }

// SIGHUP: the files are opened by name at their next use.
void reopenIfAsked() {
    if (!reopenRequested) return;
    reopenRequested = 0;
    filesReopen();
    printf("morva: SIGHUP: log.txt and debug.txt are opened again at their next use\n");
}

class Loop {
   public:
    // Serves for ever; returns the exit status when the server cannot start.
    int run();

   private:
    Fd epollFd;
    std::vector<int> listenFds;    // open for the whole life of the process
    bool listenerBlocking = true;  // O_NONBLOCK is off on the listeners
    bool listenerWatched = true;   // the listeners' events are on in epoll
    bool inheritsNodelay = false;
    Fd spareFd;                    // given up to accept when descriptors run out
    std::size_t maxOpen = kMaxProtocolConnections;
    std::size_t open = 0;  // connections accepted and not yet closed
    int sessions = 0;      // connections among them that are sessions
    bool runningQueue = false;
    std::int64_t requestStartNs = 0;  // of the request that runs
    std::vector<Connection *> reading;
    std::deque<Connection *> queue;
    std::int64_t acceptPausedUntil = 0;
    bool shortOfDescriptors = false;
    std::uint64_t closedForDescriptors = 0;
    // The request whose set-up program runs, with what watches the program.
    HttpPort *http = nullptr;  // the HTTP port, when it is on
    Request *running = nullptr;
    Connection *runningConnection = nullptr;
    Fd childFd;
    std::int64_t childStartMs = 0;
    bool childKilled = false;

    bool setUp();
    bool listenOnAll();
    bool idle(std::int64_t now) const;
    void waitInAccept();
    void waitForEvents();
    void setListenerBlocking(bool blocking);
    void updateListenerWatch(std::int64_t now);
    void acceptOne(int listenFd);
    void acceptFailed(int err, int listenFd);
    void deny(Fd fd, const char *address);
    void shortOfDescriptorsFor(const char *what, int err, bool closedOne);
    void descriptorsAgain();
    void accepted(int fd, const struct sockaddr_storage &addr);
    void afterRead(Connection *c);
    void watch(Connection *c);
    void unwatch(Connection *c);
    void park(Connection *c);
    void checkDeadlines(std::int64_t now);
    std::int64_t nextWake() const;
    void runQueue();
    void startRequest(Connection *c);
    void countRequest(const Request &rq);
    void requestComplete(Connection *c);
    void nextInSession(Connection *c);
    void watchChild();
    void checkChild(std::int64_t now);
    void endRunning(int wstatus);
    void closeConnection(Connection *c);
    void release(Connection *c);
    void startStream(Connection *c, Request &rq);
    static void streamOver(void *connection);
};

Loop *theLoop = nullptr;  // the one loop, for the streams' callbacks

// False, after its message, when the server cannot start.
bool Loop::setUp() {
    filesStart();
    struct sigaction hup {};
    hup.sa_handler = onHangup;  // no SA_RESTART: a wait returns, and the files are reopened
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a peer that has gone never ends the server
    if (!listenOnAll()) return false;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        rlim_t room = limit.rlim_cur > static_cast<rlim_t>(kReservedDescriptors)
                          ? limit.rlim_cur - kReservedDescriptors
                          : 1;
        maxOpen = std::min<std::size_t>(kMaxProtocolConnections, room);
    }
    spareFd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    epollFd.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd.valid()) {
        reportError("morva: epoll");
        return false;
    }
    for (std::size_t i = 0; i < listenFds.size(); ++i) {
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.ptr = &listenerTags[i];
        epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, listenFds[i], &ev);
    }
    stats.startMs = monotonicMs();
    stats.startUnix = static_cast<std::int64_t>(time(nullptr));
    if (settings.httpPort.empty()) return true;
    http = httpStart(epollFd.get());
    return http != nullptr;
}

bool Loop::listenOnAll() {
    if (!getListenSockets(listenFds) || listenFds.size() > kMaxListeners) return false;
    for (int fd : listenFds) {
        if (listen(fd, 10) == -1) {
            reportError("listen");
            return false;
        }
    }
    printf("morva: waiting calls...\n");
    if (settings.announcePort && boundPort(listenFds[0]) != -1)
        printf("morva: listening on port %d\n", boundPort(listenFds[0]));
    if (!settings.listen.empty())
        for (int fd : listenFds) printf("morva: listening on %s\n", boundAddressText(fd).c_str());
    // Accepted connections inherit TCP_NODELAY from the listening socket; only where that could
    // not be set is it set on each connection.
    const int nodelay = 1;
    inheritsNodelay = true;
    for (int fd : listenFds)
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) != 0)
            inheritsNodelay = false;
    return true;
}

// Nothing in progress: the next thing that can happen is a new connection.
bool Loop::idle(std::int64_t now) const {
    return http == nullptr && listenFds.size() == 1 && reading.empty() && queue.empty() &&
           running == nullptr && now >= acceptPausedUntil && open < maxOpen &&
           !acquireStreaming();
}

int Loop::run() {
    theLoop = this;
    if (!setUp()) return 1;
    for (;;) {
        reopenIfAsked();
        fflush(stdout);
        if (idle(monotonicMs()))
            waitInAccept();
        else
            waitForEvents();
    }
}

void Loop::setListenerBlocking(bool blocking) {
    if (listenerBlocking == blocking) return;
    // The listeners carry no other status flag that F_SETFL changes: no need to read them first.
    for (int fd : listenFds) fcntl(fd, F_SETFL, blocking ? 0 : O_NONBLOCK);
    listenerBlocking = blocking;
}

void Loop::waitInAccept() {
    setListenerBlocking(true);
    acceptOne(listenFds[0]);
}

// The listener is watched while connections may be accepted: not during a pause, nor while as
// many connections are open as the server takes.
void Loop::updateListenerWatch(std::int64_t now) {
    bool wanted = now >= acceptPausedUntil && open < maxOpen;
    if (wanted == listenerWatched) return;
    for (std::size_t i = 0; i < listenFds.size(); ++i) {
        struct epoll_event ev {};
        ev.events = wanted ? static_cast<uint32_t>(EPOLLIN) : 0u;
        ev.data.ptr = &listenerTags[i];
        epoll_ctl(epollFd.get(), EPOLL_CTL_MOD, listenFds[i], &ev);
    }
    listenerWatched = wanted;
}

void Loop::waitForEvents() {
    setListenerBlocking(false);
    std::int64_t now = monotonicMs();
    if (acceptPausedUntil != 0 && now >= acceptPausedUntil) acceptPausedUntil = 0;
    updateListenerWatch(now);
    std::int64_t wake = nextWake();
    int timeout = wake == INT64_MAX ? -1 : static_cast<int>(std::clamp<std::int64_t>(wake - now, 0, INT_MAX));
    struct epoll_event events[64];
    int n = epoll_wait(epollFd.get(), events, 64, timeout);
    if (n == -1 && errno != EINTR) reportError("morva: epoll_wait");
    now = monotonicMs();
    for (int i = 0; i < n; ++i) {
        void *source = events[i].data.ptr;
        auto listener = reinterpret_cast<std::uintptr_t>(source) -
                        reinterpret_cast<std::uintptr_t>(listenerTags);
        if (listener < listenFds.size()) {
            acceptOne(listenFds[listener]);
        } else if (http != nullptr && httpOwns(http, source)) {
            httpEvent(http, source, events[i].events, now);
        } else if (source == &childTag) {
            checkChild(now);
        } else {
            auto *c = static_cast<Connection *>(source);
            if (c->stream) {
                c->stream->event(events[i].events);
                continue;
            }
            if (!c->listed) {  // its request is waiting in line: not read meanwhile
                unwatch(c);
                continue;
            }
            c->reader.readAvailable(c->fd.get(), now);
            afterRead(c);
        }
    }
    checkDeadlines(monotonicMs());
    if (running != nullptr) checkChild(monotonicMs());
    runQueue();
    if (http != nullptr) httpTimers(http, monotonicMs());
    acquireTick();
}

void Loop::acceptOne(int listenFd) {
    struct sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    int fd = accept4(listenFd, reinterpret_cast<struct sockaddr *>(&addr), &len, SOCK_CLOEXEC);
    if (fd == -1) {
        acceptFailed(errno, listenFd);
        return;
    }
    accepted(fd, addr);
}

// A shortage episode starts with the first connection closed for lack of descriptors, at accept
// or when its request could not open the files it needs, and ends when a request starts again.
void Loop::shortOfDescriptorsFor(const char *what, int err, bool closedOne) {
    if (closedOne) {
        closedForDescriptors++;
        stats.closedUnanswered++;
    }
    if (shortOfDescriptors) return;
    shortOfDescriptors = true;
    reportErrno(what, err);
}

void Loop::descriptorsAgain() {
    if (!shortOfDescriptors) return;
    shortOfDescriptors = false;
    printf("morva: accepting again; %llu connections were closed unanswered for lack of "
           "descriptors\n",
           static_cast<unsigned long long>(closedForDescriptors));
    closedForDescriptors = 0;
    if (!spareFd.valid()) spareFd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Out of descriptors, the connection waiting in the queue is taken with the spare descriptor and
// closed at once, so that the listener neither stays readable (a busy loop) nor leaves the client
// waiting; the failure is reported once for the whole episode. Other failures that would only
// repeat pause accepting for a moment.
void Loop::acceptFailed(int err, int listenFd) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
    if (err == EMFILE || err == ENFILE) {
        if (!shortOfDescriptors) trace("Abrindo socket secundario %d\n", -1);
        spareFd.reset();
        // Only a connection already waiting: a blocking accept here would swallow the first
        // client to come after the shortage has passed.
        setListenerBlocking(false);
        bool taken = Fd(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)).valid();
        shortOfDescriptorsFor("accept", err, taken);
        spareFd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!taken || !spareFd.valid()) acceptPausedUntil = monotonicMs() + kAcceptPauseMs;
        return;
    }
    trace("Abrindo socket secundario %d\n", -1);
    reportErrno("accept", err);
    bool connectionOnly = err == ECONNABORTED || err == EPROTO || err == EPERM ||
                          err == ENETDOWN || err == ENETUNREACH || err == EHOSTUNREACH ||
                          err == EHOSTDOWN || err == ENONET || err == EOPNOTSUPP;
    if (!connectionOnly) acceptPausedUntil = monotonicMs() + kAcceptPauseMs;
}

// Nothing is read from the peer and nothing runs for it: one console line, one log record.
void Loop::deny(Fd fd, const char *address) {
    fd.reset();
    printf("morva: %s is not allowed: connection closed\n", address);
    logDenied(address);
}

void Loop::accepted(int fd, const struct sockaddr_storage &addr) {
    trace("Abrindo socket secundario %d\n", fd);
    char address[INET6_ADDRSTRLEN];
    peerAddressText(addr, address);
    if (!peerAllowed(addr, settings.allow)) {
        deny(Fd(fd), address);
        return;
    }
    auto *c = new Connection;
    memcpy(c->address, address, sizeof c->address);
    c->fd.reset(fd);
    open++;
    stats.accepted++;
    stats.open = open;
    if (!inheritsNodelay) {
        const int nodelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    }
    trace("morva: connected to %s\n", c->address);
    std::int64_t now = monotonicMs();
    c->reader.start(c->buffer, kBufferSize, now, settings.readTimeoutMs);
    c->reader.readAvailable(fd, now);
    afterRead(c);
}

void Loop::watch(Connection *c) {
    if (!c->watched) {
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) == 0) c->watched = true;
    }
    if (!c->listed) reading.push_back(c);
    c->listed = true;
}

// Explicitly: a set-up program gets a copy of the descriptor, which would keep the registration.
void Loop::unwatch(Connection *c) {
    if (c->watched) epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    c->watched = false;
    park(c);
}

// Off the list but still registered: a session's request that runs at once. Its connection is
// read again right after the reply, which saves taking it out of epoll and putting it back for
// every request; a session runs no program, so nothing else holds the descriptor meanwhile.
void Loop::park(Connection *c) {
    if (c->listed) reading.erase(std::remove(reading.begin(), reading.end(), c), reading.end());
    c->listed = false;
}

void Loop::afterRead(Connection *c) {
    switch (c->reader.phase) {
        case RequestReader::Reading:
        case RequestReader::Draining:
            watch(c);
            return;
        case RequestReader::Complete:
            if (c->session && running == nullptr && queue.empty())
                park(c);
            else
                unwatch(c);
            requestComplete(c);
            return;
        case RequestReader::Failed:
            unwatch(c);
            reportErrno("read", c->reader.error);
            printf("morva: no data was sent\n");
            closeConnection(c);
            return;
        case RequestReader::Expired:
            unwatch(c);
            if (c->session && c->reader.received == 0) {
                trace("morva: session of %s closed: no request for %g s\n", c->address,
                      settings.sessionIdleMs / 1000.0);
                closeConnection(c);
                return;
            }
            stats.expired++;
            printf("morva: socket %d from %s closed: no complete request within %g s (%llu bytes "
                   "received)\n",
                   c->fd.get(), c->address, settings.readTimeoutMs / 1000.0,
                   static_cast<unsigned long long>(c->reader.received));
            closeConnection(c);
            return;
    }
}

// A session's request ends at its header block; what came after it is the next request's. A
// session that the client ended between requests is closed without a word.
void Loop::requestComplete(Connection *c) {
    if (c->session && c->reader.received == 0) {
        trace("morva: session of %s ended by the client\n", c->address);
        closeConnection(c);
        return;
    }
    SessionRequest asked = sessionRequest(c->buffer, c->reader.kept);
    c->keepAlive = asked.keepAlive;
    if (asked.keepAlive && asked.length < c->reader.kept) {
        c->early.assign(c->buffer + asked.length, c->reader.kept - asked.length);
        memset(c->buffer + asked.length, 0, c->reader.kept - asked.length);
        c->reader.kept = asked.length;
    }
    queue.push_back(c);
    runQueue();
}

// The session goes on: its next request, from the bytes that came early and the connection.
void Loop::nextInSession(Connection *c) {
    std::int64_t now = monotonicMs();
    std::string early;
    early.swap(c->early);
    c->reader.startWith(c->buffer, kBufferSize, early.data(), early.size(), now,
                        early.empty() ? settings.sessionIdleMs : settings.readTimeoutMs);
    // With nothing read ahead, the next request is awaited through epoll, where the connection
    // still is; part of one read ahead may have its rest waiting already.
    if (c->reader.waiting() && !early.empty()) c->reader.readAvailable(c->fd.get(), now);
    afterRead(c);
}

void Loop::checkDeadlines(std::int64_t now) {
    // afterRead changes the list: work on a copy.
    std::vector<Connection *> waiting = reading;
    for (Connection *c : waiting) {
        c->reader.checkTime(now);
        if (!c->reader.waiting()) afterRead(c);
    }
}

std::int64_t Loop::nextWake() const {
    std::int64_t wake = INT64_MAX;
    for (const Connection *c : reading) wake = std::min(wake, c->reader.nextWakeMs());
    if (running != nullptr) {
        if (!childKilled) wake = std::min(wake, childStartMs + settings.setupTimeoutMs);
        if (!childFd.valid()) wake = std::min(wake, monotonicMs() + kChildPollMs);
    }
    if (acceptPausedUntil > 0) wake = std::min(wake, acceptPausedUntil);
    if (http != nullptr) wake = std::min(wake, httpNextWakeMs(http));
    if (acquireStreaming()) wake = std::min(wake, (acquireNextWakeNs() + 999999) / 1000000);
    return wake;
}

void Loop::runQueue() {
    if (runningQueue) return;  // a session's next request, queued from within startRequest
    runningQueue = true;
    while (running == nullptr && !queue.empty()) {
        Connection *c = queue.front();
        queue.pop_front();
        startRequest(c);
    }
    logWriteHeld();
    runningQueue = false;
}

void Loop::startRequest(Connection *c) {
    reopenIfAsked();
    trace("morva: number of bytes received: %llu\n",
          static_cast<unsigned long long>(c->reader.received));
    filesRequestStarts();  // what changed before this request must be seen by its records
    // A session's records are written once the requests that were ready have run, after their
    // replies: together, and out of the way of the next reply.
    if (c->keepAlive) logHoldRecords();
    logRequest(c->address, c->buffer);
    auto tokensFound = static_cast<int8_t>(parser(c->buffer, kParamCount, c->params));
    if (tokensFound < 0) {
        stats.rejected++;
        rejectRequest(tokensFound);
        closeConnection(c);
        return;
    }
    auto *rq = new Request;
    if (c->keepAlive && !c->session && sessions < settings.maxSessions) {
        c->session = true;
        stats.sessions = ++sessions;
    }
    if (c->session)
        rq->form = c->keepAlive ? ReplyForm::Session : ReplyForm::SessionEnd;
    else if (c->keepAlive)
        rq->form = ReplyForm::SessionEnd;  // past the number of sessions: answered, then closed
    // Pipelined requests: the replies leave together, with the last one's.
    rq->moreFollows = rq->form == ReplyForm::Session && !c->early.empty() &&
                      sessionRequest(c->early.data(), c->early.size()).keepAlive;
    if (!beginRequest(*rq, c->fd.get(), c->params)) {
        shortOfDescriptorsFor("morva: debug.txt", errno, true);
        delete rq;
        closeConnection(c);
        return;
    }
    descriptorsAgain();
    requestStartNs = monotonicNs();
    rq->canStream = true;
    Outcome outcome = execute(*rq);
    if (outcome == Outcome::Streaming) {
        startStream(c, *rq);
        delete rq;
        return;
    }
    if (outcome == Outcome::Waiting) {
        if (c->watched) epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
        c->watched = false;
        running = rq;
        runningConnection = c;
        watchChild();
        return;
    }
    countRequest(*rq);
    bool kept = finishRequest(*rq);
    delete rq;
    if (!kept) {
        release(c);
        return;
    }
    nextInSession(c);
}

// Known functions one by one; any other name a client sends counts as "other", so that the
// table cannot grow with what clients invent.
void Loop::countRequest(const Request &rq) {
    const char *function = knownFunction(rq.par[1]) ? rq.par[1] : "other";
    double seconds = static_cast<double>(monotonicNs() - requestStartNs) / 1e9;
    statsRequest(function, rq.status, seconds, requestStartNs / 1000000);
}

void Loop::watchChild() {
    childStartMs = monotonicMs();
    childKilled = false;
    childFd.reset(static_cast<int>(syscall(SYS_pidfd_open, childPid(*running), 0)));
    if (!childFd.valid()) return;  // looked at every kChildPollMs instead
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = &childTag;
    if (epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, childFd.get(), &ev) != 0) childFd.reset();
}

void Loop::checkChild(std::int64_t now) {
    if (running == nullptr) return;
    int wstatus = 0;
    if (childFinished(*running, wstatus, false)) {
        endRunning(wstatus);
        return;
    }
    if (!childKilled && now >= childStartMs + settings.setupTimeoutMs) {
        killChild(*running, settings.setupTimeoutMs);
        childKilled = true;
    }
}

void Loop::endRunning(int wstatus) {
    childFd.reset();  // leaves the epoll set with it
    childEnded(*running, wstatus);
    countRequest(*running);
    finishRequest(*running);
    delete running;
    running = nullptr;
    release(runningConnection);
    runningConnection = nullptr;
}

void Loop::closeConnection(Connection *c) {
    if (c->watched) unwatch(c);
    if (c->session) {
        sendHeldReplies(c->fd.get());  // a pipeline's replies go first
        shutdown(c->fd.get(), SHUT_WR);
    }
    release(c);
}

// The request is answered and counted; its connection now belongs to the stream's events until
// the stream is over (streamOver), and then goes.
void Loop::startStream(Connection *c, Request &rq) {
    std::unique_ptr<PendingWork> work = std::move(rq.pending);
    countRequest(rq);
    finishRequest(rq);
    if (c->watched) unwatch(c);
    park(c);
    auto *stream = dynamic_cast<AcquisitionStream *>(work.get());
    if (stream == nullptr) {
        release(c);
        return;
    }
    work.release();
    c->stream.reset(stream);
    c->stream->attach(c->fd.get(), epollFd.get(), c, false, streamOver, c);
}

void Loop::streamOver(void *connection) { theLoop->release(static_cast<Connection *>(connection)); }

// The one place a client's socket is closed: with its connection record.
void Loop::release(Connection *c) {
    if (c->session) stats.sessions = --sessions;
    delete c;
    stats.open = --open;
}

}  // namespace

int serve() {
    static Loop loop;
    return loop.run();
}
