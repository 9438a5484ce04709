// The scripted TCP peer of the client-side tests.
#include "scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "morva_server.h"

namespace morvatest {

namespace {

// Plays scripted writes, pauses and resets to clients from a background thread, with one list of
// steps for each accepted connection. The constructors bind the port and start the thread, which
// runs serve. The thread fills requests_ and afterRequest_, and the public methods read them only
// after joining it, so no lock is needed. request, afterRequest and accepted let the script run
// out, while finish cuts it short by writing a byte to the stop pipe. That byte is never read
// back, so each later poll on the pipe sees it too.
constexpr int kAcceptTimeoutMs = 5000;
// A client silent for this long is taken to have sent its whole request.
constexpr int kRequestQuietMs = 2000;

int bindLoopback(int family, int port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a fixed port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Large enough for an address of either family; len then tells bind which size is in use.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(fd, 16) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// 1 when fd is readable, 0 after timeoutMs, -1 when the stop pipe was written.
int waitReadable(int fd, int stopFd, int timeoutMs) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = poll(p, 2, timeoutMs);
    // Checked first, so a stop wins when fd is readable as well. A failed poll gives 0 below, the
    // same as a timeout.
    if (n > 0 && p[1].revents != 0) return -1;
    return n > 0 ? 1 : 0;
}

bool writeAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Closing with lingering on and a time of 0 sends a reset instead of the orderly end.
void resetConnection(int fd) {
    struct linger abort = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

}  // namespace

bool ipv6LoopbackAvailable() {
    int fd = bindLoopback(AF_INET6, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

Connections oneReplyEach(const std::vector<std::string> &replies) {
    std::vector<std::vector<Step>> each;
    for (const std::string &reply : replies) each.push_back({{0, reply}});
    return Connections(std::move(each));
}

// "abcde" with size 2 gives "ab", "cd" and "e", and an empty text gives no steps. size must be
// above 0, or the loop would never end.
std::vector<Step> inPieces(const std::string &text, size_t size, int pauseMs) {
    std::vector<Step> steps;
    for (size_t at = 0; at < text.size(); at += size)
        steps.push_back({pauseMs, text.substr(at, size)});
    return steps;
}

// The braces make a list with one element, so the steps become the script of a single connection.
ScriptedServer::ScriptedServer(std::vector<Step> steps, int family, int port, bool readsRequest)
    : connections_{std::move(steps)}, family_(family), readsRequest_(readsRequest) {
    start(port);
}

ScriptedServer::ScriptedServer(Connections connections, int family, int port, bool readsRequest)
    : connections_(std::move(connections.each)), family_(family), readsRequest_(readsRequest) {
    start(port);
}

void ScriptedServer::start(int port) {
    listenFd_ = bindLoopback(family_, port);
    // On failure no thread starts: port_ stays -1, and the methods that wait for the script return
    // at once with empty results.
    if (listenFd_ < 0 || pipe2(stopFds_, O_CLOEXEC) != 0) return;
    port_ = boundPort(listenFd_);
    // Started last, because the thread uses listenFd_ and stopFds_ without a lock.
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    // The thread has to be joined before the descriptors it waits on are closed, and destroying a
    // thread that is still joinable would end the program.
    finish();
    if (listenFd_ >= 0) close(listenFd_);
    for (int fd : stopFds_)
        if (fd >= 0) close(fd);
}

std::string ScriptedServer::host() const {
    if (family_ == AF_INET6) return "[::1]:" + std::to_string(port_);
    return "127.0.0.1:" + std::to_string(port_);
}

std::string ScriptedServer::request() {
    if (thread_.joinable()) thread_.join();
    return requests_.empty() ? "" : requests_[0];
}

std::string ScriptedServer::afterRequest() {
    if (thread_.joinable()) thread_.join();
    return afterRequest_;
}

bool ScriptedServer::accepted() {
    if (thread_.joinable()) thread_.join();
    return !requests_.empty();
}

std::vector<std::string> ScriptedServer::finish() {
    if (stopFds_[1] >= 0 && thread_.joinable()) {
        char byte = 1;
        if (write(stopFds_[1], &byte, 1) < 0) {
            // the thread still ends when its waits run out
        }
    }
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> paths;
    for (const std::string &text : requests_) {
        std::vector<std::string> found = requestPaths(text);
        // A request without a recognisable path is returned as it came, so the result keeps one
        // entry for each connection.
        paths.push_back(found.empty() ? text : found[0]);
    }
    return paths;
}

bool ScriptedServer::pause(int ms) {
    // The stop pipe fills both places, so only a stop can end the wait early; running out of time
    // gives 0, which means go on.
    return ms <= 0 || waitReadable(stopFds_[0], stopFds_[0], ms) == 0;
}

bool ScriptedServer::awaitClient(int fd, int ms) {
    int ready = waitReadable(fd, stopFds_[0], ms);
    if (ready < 0) return false;
    // Time running out is the normal end of the pause, so the script goes on.
    if (ready == 0) return true;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) afterRequest_.append(buf, static_cast<size_t>(n));
    // A read of 0 bytes means the client shut its sending side; a read error is not recorded.
    if (n == 0) afterRequest_ += "<shut>";
    return true;
}

void ScriptedServer::flood(int fd, const std::string &bytes) {
    if (bytes.empty()) return;
    for (;;) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {stopFds_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 || p[1].revents != 0) return;
        // With MSG_DONTWAIT a full send buffer leads back to poll, where a stop is noticed; a
        // blocking send could hold the thread until the client reads.
        if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;  // the client has gone
    }
}

// A request is one write ending in " HTTP/1.1" (or, with headers, in a blank line); it is read up
// to there, to the end, or to a quiet spell.
void ScriptedServer::serve() {
    for (const std::vector<Step> &steps : connections_) {
        // A stop, or no client in time, ends the whole script, including connections not yet
        // played.
        if (waitReadable(listenFd_, stopFds_[0], kAcceptTimeoutMs) != 1) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string text;
        char buf[4096];
        // Looks only at the end of what has arrived, so a request split over several reads is
        // still recognised.
        auto complete = [&text] {
            return (text.size() >= 9 && text.compare(text.size() - 9, 9, " HTTP/1.1") == 0) ||
                   (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0);
        };
        while (readsRequest_ && !complete()) {
            if (waitReadable(fd, stopFds_[0], kRequestQuietMs) != 1) break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        // Stored even when empty, because accepted goes by the number of entries.
        requests_.push_back(text);
        bool open = true;
        for (const Step &step : steps) {
            // After a stop the connection is still closed below, and the wait for the next client
            // then returns at once.
            if (!(step.awaitsClient ? awaitClient(fd, step.pauseMs) : pause(step.pauseMs))) break;
            if (step.reset) {
                resetConnection(fd);
                open = false;
                break;
            }
            if (step.endless) {
                flood(fd, step.bytes);
                break;
            }
            if (!writeAll(fd, step.bytes)) break;  // the client has gone
        }
        // resetConnection has already closed fd, and a second close could hit a descriptor that
        // has since been given the same number.
        if (open) close(fd);
    }
}

}  // namespace morvatest
