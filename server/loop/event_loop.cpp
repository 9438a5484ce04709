// The serving loop: accepts and reads any number of connections at once, without waiting on any
// one of them, and runs their requests strictly one at a time, in the order in which they became
// complete, in turns (turns.h) between which it reads and accepts again. A set-up command's
// program runs while the loop goes on accepting and reading; the requests that become complete
// meanwhile wait in line until it has ended. Connections count against one descriptor budget with
// the HTTP port's, and against their peer's limit (descriptor_budget.h, peer_limits.h).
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
#include <string>
#include <vector>

#include "access.h"
#include "acquire_stream.h"
#include "backlog.h"
#include "clock.h"
#include "connection.h"
#include "console.h"
#include "descriptor_budget.h"
#include "fd.h"
#include "framing.h"
#include "helper_client.h"
#include "http_port.h"
#include "http_reply.h"
#include "listener.h"
#include "executor.h"
#include "parser.h"
#include "peer_limits.h"
#include "privileges.h"
#include "protocol.h"
#include "reader.h"
#include "reply.h"
#include "request_form.h"
#include "server_files.h"
#include "settings.h"
#include "setup_cmds.h"
#include "stats.h"
#include "traffic_log.h"
#include "turns.h"

namespace {

// How long accepting pauses after a failure that the next attempt would only repeat.
constexpr int kAcceptPauseMs = 100;
// Connections taken from one listener per wake-up at most: a flood of connections is drained
// faster than one per turn of the loop, and still cannot keep the loop from everything else.
constexpr int kAcceptsPerWake = 16;
// How often a running program is looked at where its end cannot be watched through a pidfd.
constexpr int kChildPollMs = 50;
// How long a wait in accept lasts with a set-up helper, whose end must be seen while idle too.
constexpr int kHelperLookMs = 1000;

// epoll data of the descriptors that are not connections: listener i has &listenerTags[i].
constexpr std::size_t kMaxListeners = 64;
char listenerTags[kMaxListeners], childTag, helperTag, outputTag;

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
    std::size_t open = 0;  // connections accepted and not yet closed
    int sessions = 0;      // connections among them that are sessions
    bool runningQueue = false;
    std::int64_t requestStartNs = 0;  // of the request that runs
    std::vector<Connection *> reading;
    std::vector<Connection *> owing;  // sessions whose replies wait for their client to take them
    Turns turns;  // the complete requests waiting to run
    std::int64_t acceptPausedUntil = 0;
    // The request whose set-up program runs, with what watches the program.
    HttpPort *http = nullptr;  // the HTTP port, when it is on
    Request *running = nullptr;
    Connection *runningConnection = nullptr;
    Fd childFd;
    bool outputWatched = false;  // the pipe gathering the program's output is in epoll
    std::int64_t childStartMs = 0;
    bool childKilled = false;

    bool setUp();
    bool leaveRoot();
    bool listenOnAll();
    bool idle(std::int64_t now) const;
    void waitInAccept();
    void waitForEvents();
    void setListenerBlocking(bool blocking);
    void updateListenerWatch(std::int64_t now);
    bool acceptOne(int listenFd);
    void acceptFailed(int err, int listenFd);
    void deny(Fd fd, const char *address);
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
    void refuse(Connection *c, ReplyForm form, int code, const char *text);
    void requestComplete(Connection *c);
    void refuseBody(Connection *c);
    void nextInSession(Connection *c);
    void awaitSending(Connection *c, std::int64_t now);
    void sendMore(Connection *c);
    void stopSending(Connection *c);
    void watchChild();
    void watchOutput(bool on);
    void readOutput();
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
    // With --user, the files are opened as that user from the start, as they are after the drop.
    if (!settings.user.empty() && !filesAsUser(settings.user)) return false;
    filesStart();
    struct sigaction hup {};
    hup.sa_handler = onHangup;  // no SA_RESTART: a wait returns, and the files are reopened
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a peer that has gone never ends the server
    if (!listenOnAll()) return false;
    budgetStart(!settings.httpPort.empty());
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
    if (!settings.httpPort.empty()) {
        http = httpStart(epollFd.get());
        if (http == nullptr) return false;
    }
    return settings.user.empty() || leaveRoot();
}

// Once the listeners are bound and the files opened, before any request is read: the set-up
// helper keeps root for the two programs (none with --no-setup), and this process keeps no
// privilege at all. The
// helper's socket is watched with the connections; a wait in accept alone gives up now and then
// to look at it, so that the helper's end is seen while the server is idle too.
bool Loop::leaveRoot() {
    if ((!settings.noSetup && !startSetupHelper()) || !dropToUser()) return false;
    if (!helperInUse()) {
        printf("morva: running as %s; set-up commands are disabled: no process keeps root\n",
               userDescription().c_str());
        return true;
    }
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = &helperTag;
    if (epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, helperSocket(), &ev) != 0) {
        reportError("morva: epoll");
        return false;
    }
    struct timeval look = {kHelperLookMs / 1000, (kHelperLookMs % 1000) * 1000};
    if (setsockopt(listenFds[0], SOL_SOCKET, SO_RCVTIMEO, &look, sizeof look) != 0) {
        reportError("morva: SO_RCVTIMEO");
        return false;
    }
    printf("morva: running as %s; the set-up helper (pid %ld) runs the set-up programs as root\n",
           userDescription().c_str(), static_cast<long>(helperProcess()));
    return true;
}

bool Loop::listenOnAll() {
    if (!getListenSockets(listenFds) || listenFds.size() > kMaxListeners) return false;
    for (int fd : listenFds) {
        if (listen(fd, systemListenBacklog()) == -1) {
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
    return http == nullptr && listenFds.size() == 1 && reading.empty() && owing.empty() && turns.empty() &&
           running == nullptr && now >= acceptPausedUntil && budgetRoom(PortKind::Protocol) &&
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
    if (!acceptOne(listenFds[0]) && helperInUse()) helperIdleEvent();
}

// The listener is watched while connections may be accepted: not during a pause, nor while the
// descriptor budget has no room for one more.
void Loop::updateListenerWatch(std::int64_t now) {
    bool wanted = now >= acceptPausedUntil && budgetRoom(PortKind::Protocol);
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
            for (int taken = 0; taken < kAcceptsPerWake && budgetRoom(PortKind::Protocol); ++taken)
                if (!acceptOne(listenFds[listener])) break;
        } else if (http != nullptr && httpOwns(http, source)) {
            httpEvent(http, source, events[i].events, now);
        } else if (source == &childTag) {
            checkChild(now);
        } else if (source == &helperTag) {
            if (running != nullptr)
                checkChild(now);
            else
                helperIdleEvent();
        } else if (source == &outputTag) {
            readOutput();
        } else {
            auto *c = static_cast<Connection *>(source);
            if (c->stream) {
                c->stream->event(events[i].events);
                continue;
            }
            if (c->sending) {
                sendMore(c);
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

// False when no connection was waiting (or accept failed).
bool Loop::acceptOne(int listenFd) {
    struct sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    int fd = accept4(listenFd, reinterpret_cast<struct sockaddr *>(&addr), &len, SOCK_CLOEXEC);
    if (fd == -1) {
        acceptFailed(errno, listenFd);
        return false;
    }
    accepted(fd, addr);
    return true;
}

// Out of descriptors, the connection waiting first is closed at once (descriptor_budget.h), and
// accepting pauses only where that cannot be done. Other failures that would only repeat pause
// accepting for a moment.
void Loop::acceptFailed(int err, int listenFd) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
    if (err == EMFILE || err == ENFILE) {
        if (!descriptorsShort()) trace("Abrindo socket secundario %d\n", -1);
        // Only a connection already waiting: a blocking accept here would swallow the first
        // client to come after the shortage has passed.
        setListenerBlocking(false);
        if (acceptOutOfDescriptors(listenFd, err)) acceptPausedUntil = monotonicMs() + kAcceptPauseMs;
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
    if (!peerTake(address)) {  // closed unanswered, before anything is read
        closeRefused(Fd(fd));
        return;
    }
    if (!budgetTake(PortKind::Protocol)) {
        peerRelease(address);
        Fd(fd).reset();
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
    c->reader.start(c->buffer, kRequestBufferSize, now, settings.readTimeoutMs);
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
// every request; a session's program writes into a pipe, so nothing else holds the descriptor.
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
            if (c->session && running == nullptr && turns.empty())
                park(c);
            else
                unwatch(c);
            requestComplete(c);
            return;
        case RequestReader::Failed:
            unwatch(c);
            if (emptyReset(*c)) {
                closeConnection(c);
                return;
            }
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
    // A header block that fills the whole buffer without its end is one too long to serve.
    c->headTooLong = !asked.headerBlock && asked.headerBlockBegun &&
                     c->reader.kept == static_cast<std::size_t>(kHeaderBlockSize);
    c->http = (asked.headerBlock || c->headTooLong) && !settings.plainReplies;
    c->keepAlive = c->http && asked.keepAlive;
    if (c->keepAlive && asked.length < c->reader.kept) {
        c->early.assign(c->buffer + asked.length, c->reader.kept - asked.length);
        memset(c->buffer + asked.length, 0, c->reader.kept - asked.length);
        c->reader.kept = asked.length;
    }
    // Tokens and IN record come from the first kBufferSize - 1 bytes, as a request has always
    // been read; the rest of a long header block was only looked through.
    if (c->reader.kept >= static_cast<std::size_t>(kBufferSize)) {
        c->buffer[kBufferSize - 1] = '\0';
        c->reader.kept = kBufferSize - 1;
    }
    turns.add(c);
    runQueue();
}

// The session goes on: its next request, from the bytes that came early and the connection.
void Loop::nextInSession(Connection *c) {
    std::int64_t now = monotonicMs();
    if (repliesOwed(c->fd.get())) {
        awaitSending(c, now);
        return;
    }
    std::string early;
    early.swap(c->early);
    c->reader.startWith(c->buffer, kRequestBufferSize, early.data(), early.size(), now,
                        early.empty() ? settings.sessionIdleMs : settings.readTimeoutMs);
    // With nothing read ahead, the next request is awaited through epoll, where the connection
    // still is; part of one read ahead may have its rest waiting already.
    if (c->reader.waiting() && !early.empty()) c->reader.readAvailable(c->fd.get(), now);
    afterRead(c);
}

// The session's socket did not take its replies whole: the rest leaves as the client reads,
// and nothing more of the session is read or run meanwhile, so what it owes stays within one
// turn's replies. A client that takes nothing within the read deadline loses the connection.
void Loop::awaitSending(Connection *c, std::int64_t now) {
    park(c);
    struct epoll_event ev {};
    ev.events = EPOLLOUT;
    ev.data.ptr = c;
    int op = c->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(epollFd.get(), op, c->fd.get(), &ev) != 0) {
        closeConnection(c);
        return;
    }
    c->watched = true;
    c->sending = true;
    c->sendDeadlineMs = now + settings.readTimeoutMs;
    owing.push_back(c);
}

void Loop::sendMore(Connection *c) {
    int sent = sendOwedReplies(c->fd.get());
    if (sent == 0) return;
    stopSending(c);
    if (sent < 0) {
        closeConnection(c);
        return;
    }
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl(epollFd.get(), EPOLL_CTL_MOD, c->fd.get(), &ev) != 0) {
        closeConnection(c);
        return;
    }
    nextInSession(c);
}

void Loop::stopSending(Connection *c) {
    c->sending = false;
    owing.erase(std::remove(owing.begin(), owing.end(), c), owing.end());
}

void Loop::checkDeadlines(std::int64_t now) {
    for (std::size_t i = 0; i < owing.size();) {
        Connection *c = owing[i];
        if (now < c->sendDeadlineMs) {
            ++i;
            continue;
        }
        stopSending(c);
        printf("morva: session of %s closed: its replies were not taken within %g s\n", c->address,
               settings.readTimeoutMs / 1000.0);
        dropHeldReplies(c->fd.get());
        closeConnection(c);
    }
    // afterRead changes the list: the connections whose time has come are gathered first (no
    // copy of the list at every wake-up).
    std::vector<Connection *> due;
    for (Connection *c : reading) {
        c->reader.checkTime(now);
        if (!c->reader.waiting()) due.push_back(c);
    }
    for (Connection *c : due) afterRead(c);
}

std::int64_t Loop::nextWake() const {
    std::int64_t wake = INT64_MAX;
    for (const Connection *c : reading) wake = std::min(wake, c->reader.nextWakeMs());
    for (const Connection *c : owing) wake = std::min(wake, c->sendDeadlineMs);
    if (running != nullptr) {
        if (!childKilled) wake = std::min(wake, childStartMs + settings.setupTimeoutMs);
        if (!childFd.valid() && !helperInUse()) wake = std::min(wake, monotonicMs() + kChildPollMs);
    }
    if (acceptPausedUntil > 0) wake = std::min(wake, acceptPausedUntil);
    if (!turns.empty() && running == nullptr) wake = std::min(wake, monotonicMs());  // the next turn
    if (http != nullptr) wake = std::min(wake, httpNextWakeMs(http));
    if (acquireStreaming()) wake = std::min(wake, (acquireNextWakeNs() + 999999) / 1000000);
    return wake;
}

void Loop::runQueue() {
    if (runningQueue) return;  // a session's next request, queued from within startRequest
    runningQueue = true;
    turns.begin();
    while (running == nullptr) {
        Connection *c = turns.next();
        if (c == nullptr) break;
        startRequest(c);
    }
    turns.end();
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
    ReplyForm form = replyFormFor(*c, sessions);
    if (c->http && c->headTooLong) {
        refuseHeadTooLong(*c);
        closeConnection(c);
        return;
    }
    if (c->http && requestHasBody(c->buffer, c->reader.kept)) {
        refuseBody(c);
        return;
    }
    auto tokensFound = static_cast<int8_t>(parser(c->buffer, kParamCount, c->params));
    if (tokensFound < 0) {
        countRejected(*c, tokensFound);
        refuse(c, form, rejectionCode(tokensFound), rejectionText(tokensFound));
        return;
    }
    auto *rq = new Request;
    rq->form = form;
    rq->moreFollows = pipelineFollows(*c, form) && turns.goesOn(c);
    if (!beginRequest(*rq, c->fd.get(), c->params)) {
        shortOfDescriptors("morva: debug.txt", errno, true);
        delete rq;
        refuse(c, form == ReplyForm::Plain ? form : ReplyForm::SessionEnd, kHttpUnavailable,
               "morva: the server has no descriptor free for this request; try again");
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
        watchOutput(true);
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

// A request that cannot be served is answered in its form; a session goes on after it.
void Loop::refuse(Connection *c, ReplyForm form, int code, const char *text) {
    if (refuseRequest(*c, form, code, text))
        nextInSession(c);
    else
        closeConnection(c);
}

// Nothing of a request with a body runs, and the connection ends: the body would otherwise be
// taken for the session's next request.
void Loop::refuseBody(Connection *c) {
    stats.bodiesRefused++;
    printf("morva: request of %s refused: a request may not carry a body\n", c->address);
    refuseRequest(*c, ReplyForm::SessionEnd, kHttpBadRequest,
                  "morva: a request may not carry a body (Content-Length or Transfer-Encoding)");
    closeConnection(c);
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
    if (helperInUse()) return;  // the helper's socket, watched throughout, tells the program's end
    childFd.reset(static_cast<int>(syscall(SYS_pidfd_open, childPid(*running), 0)));
    if (!childFd.valid()) return;  // looked at every kChildPollMs instead
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = &childTag;
    if (epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, childFd.get(), &ev) != 0) childFd.reset();
}

// The program's output, when it is gathered for the reply, is read as it comes: a program must
// never wait on a full pipe.
void Loop::watchOutput(bool on) {
    int fd = running != nullptr ? programOutputFd(*running) : -1;
    if (!on || fd == -1) {
        if (outputWatched && fd != -1) epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, fd, nullptr);
        outputWatched = false;
        return;
    }
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = &outputTag;
    outputWatched = epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Loop::readOutput() {
    if (running == nullptr || !outputWatched) return;
    int fd = programOutputFd(*running);
    if (collectProgramOutput(*running)) return;
    // Nothing more can come: out of epoll, or its end of file would be reported for ever.
    epoll_ctl(epollFd.get(), EPOLL_CTL_DEL, fd, nullptr);
    outputWatched = false;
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
    watchOutput(false);
    childEnded(*running, wstatus);
    countRequest(*running);
    bool kept = finishRequest(*running);
    delete running;
    running = nullptr;
    Connection *c = runningConnection;
    runningConnection = nullptr;
    if (kept)
        nextInSession(c);
    else
        release(c);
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
    if (c->sending) stopSending(c);
    dropHeldReplies(c->fd.get());
    if (c->session) stats.sessions = --sessions;
    peerRelease(c->address);
    budgetRelease(PortKind::Protocol);
    delete c;
    stats.open = --open;
}

}  // namespace

int serve() {
    static Loop loop;
    return loop.run();
}
