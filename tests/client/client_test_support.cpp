// Scripted servers and child-process capture for the client library tests.
#include "client_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace questatest {

namespace {

// Gives client tests a peer that follows a script and a way to run code in a separate process. A
// ScriptedServer listens on loopback and, on its own thread, accepts one connection, optionally
// reads the request and plays its steps; request() and accepted() join that thread before
// returning what it recorded. runInChild forks, runs a body and collects its output, result text
// and exit status through temporary files.
constexpr int kAcceptTimeoutMs = 5000;
constexpr int kRequestQuietMs = 2000;

// Returns a listening socket, or -1 with nothing left open. With port 0 the kernel chooses, and
// boundPort() finds out which.
int bindLoopback(int family, int port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(fd, 4) < 0) {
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

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

// A request is one write ending in " HTTP/1.1"; stop there, at the end, or after a quiet spell.
std::string readRequest(int fd) {
    std::string text;
    char buf[4096];
    // The length test comes first because size() - 9 would wrap on shorter text and make compare()
    // throw. Checking the gathered text lets the ending arrive split over several reads.
    while (text.size() < 9 || text.compare(text.size() - 9, 9, " HTTP/1.1") != 0) {
        if (!waitReadable(fd, kRequestQuietMs)) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

bool writeAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a vanished
        // client into an error return instead of a SIGPIPE that could kill the test process.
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

std::string readFd(int fd) {
    std::string text;
    // The child's writes moved the file offset it shares with this process, so without the rewind
    // nothing would be read.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

int tempFd() {
    char name[] = "/tmp/questa-test-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    return fd;
}

}  // namespace

ScriptedServer::ScriptedServer(std::vector<Step> steps, int family, int port, bool readsRequest)
    : steps_(std::move(steps)), family_(family), readsRequest_(readsRequest) {
    listenFd_ = bindLoopback(family, port);
    if (listenFd_ < 0) return;
    port_ = boundPort(listenFd_);
    // Started last, as serve() uses the members set above. If binding failed there is no thread,
    // and request() and accepted() return at once.
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
}

std::string ScriptedServer::host() const {
    if (family_ == AF_INET6) return "[::1]:" + std::to_string(port_);
    return "127.0.0.1:" + std::to_string(port_);
}

std::string ScriptedServer::request() {
    // Waits for the whole script to finish, since the thread writes request_ without a lock.
    if (thread_.joinable()) thread_.join();
    return request_;
}

bool ScriptedServer::accepted() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
}

void ScriptedServer::serve() {
    // Without the limit, a client that never connects would leave the joins waiting forever.
    if (!waitReadable(listenFd_, kAcceptTimeoutMs)) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    accepted_ = true;
    if (readsRequest_) request_ = readRequest(fd);
    for (const Step &step : steps_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
        if (step.reset) {
            resetConnection(fd);
            return;
        }
        if (!writeAll(fd, step.bytes)) break;  // the client has gone
    }
    close(fd);
}

// Each piece gets its own pause: 10 bytes with size 4 give steps of 4, 4 and 2. Empty text gives
// no steps; size must be above zero.
std::vector<Step> inPieces(const std::string &text, size_t size, int pauseMs) {
    std::vector<Step> steps;
    for (size_t at = 0; at < text.size(); at += size)
        steps.push_back({pauseMs, text.substr(at, size)});
    return steps;
}

ChildResult runInChild(const std::function<std::string()> &body, int timeoutSec) {
    int outFd = tempFd(), errFd = tempFd(), resFd = tempFd();
    fflush(nullptr);  // nothing buffered in this process may be written twice
    pid_t pid = fork();
    if (pid == 0) {
        // A body that hangs is ended by SIGALRM, signal 14 on Linux, which the parent reports as
        // 128 + 14 = 142.
        alarm(static_cast<unsigned>(timeoutSec));
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        std::string result = body();
        fflush(nullptr);
        if (write(resFd, result.data(), result.size()) < 0) _exit(99);
        // _exit skips the exit handlers and static destructors inherited from the parent, and
        // stdio flushing with them, hence the explicit fflush above.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult r;
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFd(outFd);
    r.err = readFd(errFd);
    r.result = readFd(resFd);
    return r;
}

int unusedPort() {
    int fd = bindLoopback(AF_INET, 0);
    int port = boundPort(fd);
    close(fd);
    return port;
}

bool ipv6LoopbackAvailable() {
    // Binding to ::1 is the test itself: it fails where the address is not configured.
    int fd = bindLoopback(AF_INET6, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace questatest
