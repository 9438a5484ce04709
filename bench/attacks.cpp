// morva-bench's attack phase: each hostile peer against a morva of its own, with a plain client
// measured meanwhile from 127.0.0.2 (another peer for every per-peer rule of the server).
#include "attacks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kPlainRequest[] = "GET /comedi_get_maxdata/0/0/0/ HTTP/1.1";
const char kPlainReply[] = "HTTP/1.0 200 OK\n\n0\n\n65535";

double nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

sockaddr_in address(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A non-blocking connection from `from` (null: the system's choice) to 127.0.0.1:port.
int connectFrom(const char *from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (from != nullptr) {
        sockaddr_in source = address(from, 0);
        if (bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in to = address("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends text and reads until the server closes or timeoutMs pass; what came ("" on failure).
std::string exchange(int fd, const std::string &text, double timeoutMs) {
    double start = nowMs();
    std::string got;
    bool sent = false;
    while (nowMs() - start < timeoutMs) {
        struct pollfd pfd = {fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
        if (poll(&pfd, 1, 10) <= 0) continue;
        if (!sent) {
            sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(text.size());
            if (!sent) return "";
            continue;
        }
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            got.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            return got;
        } else if (errno != EAGAIN && errno != EINTR) {
            return "";
        }
    }
    return "";
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
};

Server startServer(const std::string &morva, const std::string &dir) {
    Server s;
    s.dir = dir;
    mkdir(dir.c_str(), 0755);
    fflush(stdout);
    s.pid = fork();
    if (s.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(dir.c_str()) != 0) _exit(126);
        int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("errors.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        execl(morva.c_str(), "morva", "--simulate", "--port", "0", "--quiet", nullptr);
        _exit(127);
    }
    const std::string mark = "morva: listening on port ";
    for (int i = 0; i < 500 && s.port == 0; ++i) {
        usleep(10000);
        std::ifstream in(dir + "/console.txt");
        std::stringstream text;
        text << in.rdbuf();
        size_t at = text.str().find(mark);
        if (at != std::string::npos) s.port = atoi(text.str().c_str() + at + mark.size());
    }
    return s;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

long long cpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += atoll(field.c_str());
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// Time the process spent runnable but waiting for a processor (/proc/PID/schedstat): where this
// is large, the machine, not the server, made the plain client wait.
long long runDelayMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    long long running = 0, waiting = 0;
    in >> running >> waiting;
    return waiting / 1000000;
}

long peakKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

long long fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// What an attacker did, counted in memory it shares with the benchmark.
struct Tally {
    std::atomic<long> done;
};

// ---- The attackers: each runs in a process of its own until it is killed ----

// Keep-alive requests written without pause on one connection; the replies are read and
// counted so that the server never finds the connection full.
void pipelining(int port, Tally *tally) {
    const std::string one =
        "GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += one;
    const size_t replySize = strlen(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
        "Content-Length: 8\r\nConnection: keep-alive\r\n\r\n0\n\n65535");
    int fd = connectFrom(nullptr, port);
    size_t at = 0, received = 0;
    char chunk[65536];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN | POLLOUT, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        if (pfd.revents & POLLOUT) {
            ssize_t n = send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
            if (n > 0) at = (at + static_cast<size_t>(n)) % burst.size();
        }
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {  // the server ended the session: start another
                close(fd);
                fd = connectFrom(nullptr, port);
                at = 0;
                continue;
            }
            received += static_cast<size_t>(n);
            tally->done = static_cast<long>(received / replySize);
        }
    }
}

// 3,000 connections from 127.0.0.1 that send nothing; with reopen, each one the server closes is
// opened again at once. Watched through epoll, so that the attacker's own processor time (which a
// remote attacker would not take from the server's machine) stays small.
void connectionFlood(int port, Tally *tally, bool reopen) {
    constexpr int kConnections = 3000;
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kConnections + 100);
    setrlimit(RLIMIT_NOFILE, &limit);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    auto open = [&] {
        int fd = connectFrom(nullptr, port);
        if (fd < 0) return;
        struct epoll_event ev {};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    for (int i = 0; i < kConnections; ++i) open();
    struct epoll_event events[256];
    char byte;
    for (;;) {
        int n = epoll_wait(ep, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (recv(fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
            close(fd);  // leaves the epoll set with it
            if (reopen) open();
            tally->done++;
        }
    }
}

// One connection after another, each a keep-alive request whose body is another request.
void connectionsHeld(int port, Tally *tally) {
    connectionFlood(port, tally, false);
}
void connectionsReopened(int port, Tally *tally) {
    connectionFlood(port, tally, true);
}

void smuggling(int port, Tally *tally) {
    const std::string body =
        "GET /comedi_data_write/0/1/0/0/12345 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    const std::string text =
        "GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nConnection: keep-alive\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    for (;;) {
        int fd = connectFrom(nullptr, port);
        if (fd < 0) continue;
        if (exchange(fd, text, 2000).rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0) tally->done++;
        close(fd);
    }
}

struct Attack {
    const char *name;
    void (*run)(int port, Tally *tally);
    const char *unit;  // what the tally counts, per second
};

pid_t startAttacker(const Attack &a, int port, Tally *tally) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGPIPE, SIG_IGN);
        a.run(port, tally);
        _exit(0);
    }
    return pid;
}

// The plain client's exchanges for `seconds`, one every millisecond: latencies in ms of those
// that succeeded, and the count of those that did not.
std::vector<double> plainClient(int port, double seconds, long &failures) {
    std::vector<double> ms;
    double end = nowMs() + seconds * 1000;
    while (nowMs() < end) {
        double start = nowMs();
        int fd = connectFrom("127.0.0.2", port);
        std::string got = fd < 0 ? "" : exchange(fd, kPlainRequest, 2000);
        if (fd >= 0) close(fd);
        if (got == kPlainReply)
            ms.push_back(nowMs() - start);
        else
            failures++;
        usleep(1000);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

double quantile(const std::vector<double> &sorted, double q) {
    return sorted.empty() ? 0
                          : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

long attackPhase(const std::string &morvaPath, const std::string &workdir, double seconds) {
    const Attack attacks[] = {
        {"none (the plain client alone)", nullptr, ""},
        {"a session pipelining without pause", pipelining, "replies"},
        {"3,000 silent connections of one peer", connectionsHeld, "connections closed"},
        {"3,000 connections of one peer, each reopened when closed", connectionsReopened,
         "connections closed"},
        {"requests with a smuggled body, one connection after another", smuggling, "400 replies"},
    };
    auto *tally = static_cast<Tally *>(
        mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (tally == MAP_FAILED) return 1;
    printf(
        "attacks on the main port: a plain client on 127.0.0.2 (one exchange every ms), %.1f s "
        "each, a fresh morva --simulate --quiet for each\n",
        seconds);
    printf(
        "| attack | plain client p50 / p99 / max | exchanges (failed) | server CPU (runnable, "
        "waiting for a CPU) | server VmHWM | log.txt growth | attacker |\n");
    long failures = 0;
    int n = 0;
    for (const Attack &a : attacks) {
        Server s = startServer(morvaPath, workdir + "/attack" + std::to_string(n++));
        if (s.port == 0) {
            fprintf(stderr, "morva-bench: the morva of the attack phase did not start\n");
            stop(s.pid);
            return failures + 1;
        }
        int fd = connectFrom(nullptr, s.port);
        if (fd < 0 || exchange(fd, "GET /comedi_open/0/ HTTP/1.1", 2000).find("0\n\nComedi") ==
                          std::string::npos)
            failures++;
        if (fd >= 0) close(fd);
        tally->done = 0;
        pid_t attacker = a.run != nullptr ? startAttacker(a, s.port, tally) : -1;
        usleep(300000);  // the attack in full swing
        long before = tally->done;
        long long cpuBefore = cpuMs(s.pid), logBefore = fileSize(s.dir + "/log.txt");
        long long delayBefore = runDelayMs(s.pid);
        double start = nowMs();
        long failed = 0;
        std::vector<double> ms = plainClient(s.port, seconds, failed);
        double wall = (nowMs() - start) / 1000;
        long long cpu = cpuMs(s.pid) - cpuBefore, log = fileSize(s.dir + "/log.txt") - logBefore;
        long long delay = runDelayMs(s.pid) - delayBefore;
        long attacked = tally->done - before;
        stop(attacker);
        printf(
            "| %s | %.2f / %.2f / %.2f ms | %zu (%ld) | %.0f %% of a core (%.0f %% waiting for "
            "one) | %ld kB | %.1f MB/s | %s |\n",
            a.name, quantile(ms, 0.5), quantile(ms, 0.99), quantile(ms, 1), ms.size() + failed,
            failed, static_cast<double>(cpu) / 10 / wall, static_cast<double>(delay) / 10 / wall,
            peakKb(s.pid), static_cast<double>(log) / 1e6 / wall,
            a.run != nullptr
                ? (std::to_string(static_cast<long>(static_cast<double>(attacked) / wall)) + " " +
                   a.unit + "/s, " + std::to_string(tally->done.load()) + " in all")
                      .c_str()
                : "-");
        fflush(stdout);
        failures += failed;
        stop(s.pid);
    }
    munmap(tally, sizeof(Tally));
    return failures;
}
