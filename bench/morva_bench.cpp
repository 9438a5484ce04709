// morva-bench: morva's exchange rate and latency measured side by side with a minimal floor
// server, the block's output update, and the server's memory and descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "acquire_bench.h"
#include "questa.h"

#ifndef MORVA_BENCH_SERVER
// Measures a morva server against a small floor server built in here, using forked client
// processes that time their own work and leave the times in a shared mapping. main starts or
// attaches to morva, takes one checked reply and has the floor answer with that same text, so both
// sides move equal bytes. A comparison's figures come from Comparison::measure through pair and
// runLoad to runClient, and return as a Result; processor time, memory and descriptors of a server
// are read from /proc. mapShared has to run before the first runLoad, and the contexts a Side
// points to must live until the rounds are over.
#define MORVA_BENCH_SERVER "morva"
#endif

namespace {

// Includes the line holding 0, so a reply with another number there does not match. What follows
// this text in a reply is the payload, which callers cut out with its length.
constexpr const char *kSuccessHead = "HTTP/1.0 200 OK\n\n0\n\n";

// The initialisers are the defaults that parseOptions starts from. main fills in an empty workdir
// later, so code that runs before that must not build paths from it.
struct Options {
    std::string morva = MORVA_BENCH_SERVER;
    int attachPort = 0;  // a morva started by the user; 0: the benchmark starts its own
    pid_t attachPid = 0;
    std::string console;  // where the started morva's standard output goes; empty: workdir file
    std::string workdir;  // empty: a fresh directory under /tmp, removed at the end
    bool keep = false;
    std::string request = "comedi_data_read/0/0/0/0";
    std::string block = "0/0/0/0";  // device/subdevice/channel/range of the block's updates
    long exchanges = 10000;          // per measurement
    int clients = 4;
    int rounds = 7;
    int slices = 4;  // alternating slices of each measurement within a round
    long memoryRequests = 100000;
    int idle = 50;  // connections held open, silent, during the idle comparison
    bool exchangeMode = true, blockMode = true, memoryMode = true, idleMode = true, pageMode = true;
    bool sessionMode = true;
    bool acquireMode = true;
    bool quick = false;
};

// The monotonic clock does not jump when the time of day is set, and it reads the same in the
// forked clients, which lets runLoad compare start and end times written by different processes.
long long nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The working directory the benchmark made for its morva, removed on every way out.
std::string ownWorkdir;

// ownWorkdir is set only for a directory made by mkdtemp, so one named with --workdir is left
// alone. Clearing the name at the end makes a second call do nothing.
void removeOwnWorkdir() {
    if (ownWorkdir.empty()) return;
    std::string cmd = "rm -rf '" + ownWorkdir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "morva-bench: could not remove %s\n", ownWorkdir.c_str());
    ownWorkdir.clear();
}

// The servers end with the benchmark (they are started with PR_SET_PDEATHSIG).
[[noreturn]] void die(const std::string &what) {
    // The results printed so far go out before the message, which keeps the two in order when
    // stdout and stderr end in the same place.
    fflush(stdout);
    fprintf(stderr, "morva-bench: %s\n", what.c_str());
    removeOwnWorkdir();
    exit(1);
}

// Reads to the end of the stream and does not ask for a size, since /proc files report a size of
// 0. A file that cannot be opened gives an empty text, which callers have to expect.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---- What /proc tells about a server process ----

// On-CPU time of the process's (only) thread in nanoseconds; clock ticks where schedstat is
// missing.
long long cpuNs(pid_t pid) {
    // Pid 0 stands for a server whose process is not known; the warm-up runs in main pass it too.
    if (pid <= 0) return 0;
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    // The first number in schedstat is the time on the processor in nanoseconds, much finer than
    // the clock ticks used below.
    if (sched >> ns) return ns;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text after the name starts with field 3, the state; fields 14 and 15 are user and system
    // time in ticks.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // At 100 ticks a second one tick is 10000000 ns, so 7 ticks give 70 ms; shorter differences do
    // not show on this path.
    return static_cast<long long>((utime + stime) * (1000000000ULL / sysconf(_SC_CLK_TCK)));
}

// Returns -1 when the process is gone or has no such line. The colon must follow the key directly,
// so a key that is only the beginning of a longer name does not match; strtol skips the blanks and
// stops before the unit.
long statusKb(pid_t pid, const char *key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t keyLen = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, keyLen, key) == 0 && line[keyLen] == ':')
            return strtol(line.c_str() + keyLen + 1, nullptr, 10);
    return -1;
}

// Gives texts such as "3 -> socket:[12345]", which listeningPort searches for inodes and the
// memory phase counts and prints. The list is empty when the directory cannot be opened, for
// instance because the process has ended.
std::vector<std::string> openDescriptors(pid_t pid) {
    std::vector<std::string> links;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return links;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        // readlink writes no terminating zero; the cleared buffer and the byte held back supply
        // it, and a longer target is cut at 255 characters.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        links.push_back(std::string(e->d_name) + " -> " + (n > 0 ? target : "?"));
    }
    closedir(d);
    return links;
}

// The port of the process's listening TCP socket, found through its socket inodes.
int listeningPort(pid_t pid, int except = 0) {
    std::set<unsigned long> inodes;
    for (const std::string &link : openDescriptors(pid)) {
        size_t at = link.find("socket:[");
        // "socket:[" is 8 characters long, so the inode's digits start at at + 8.
        if (at != std::string::npos) inodes.insert(strtoul(link.c_str() + at + 8, nullptr, 10));
    }
    // The server may listen on an IPv4 or an IPv6 socket, and the kernel lists the two kinds in
    // separate tables.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            unsigned port = 0, state = 0;
            unsigned long inode = 0;
            // Fields read with %* are not counted, so 3 means that local port, state and inode
            // were all found. Port and state are hexadecimal: 1F90 is port 8080, and state 0A is a
            // listening socket.
            if (sscanf(line.c_str(), " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                       &port, &state, &inode) == 3 &&
                state == 0x0A && inodes.count(inode) != 0 && static_cast<int>(port) != except)
                return static_cast<int>(port);
        }
    }
    // 0 means that no socket listens yet, and waitForPort tries again.
    return 0;
}

// Time all processors spent running tasks (not interrupts), in nanoseconds.
long long tasksBusyNs() {
    // The first line of /proc/stat adds up all processors, so on a machine with four the result
    // can grow by 4 s in one second.
    std::ifstream in("/proc/stat");
    std::string cpu;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    // Idle and iowait are left out because no task runs in them. The figure moves in whole ticks,
    // which makes it coarse for short measurements.
    return (user + nice + system + steal) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
    std::string text = slurp("/proc/loadavg");
    std::istringstream in(text);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---- One exchange as the protocol has it: connect, one write, read to the end, close ----

sockaddr_in loopback(int port) {
    // Port 0 is allowed and leaves the choice to bind, as freePort uses it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The reply, or an empty text when the exchange failed.
std::string exchange(const sockaddr_in &addr, const std::string &request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string reply;
    // A short send counts as a failure and is not continued. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return in place of SIGPIPE.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        // The server marks the end of the reply by closing, so reading goes on until 0. A read
        // error ends the loop too and leaves what has come so far; callers therefore compare the
        // text with what they expect and do not just test for empty.
        char buf[2048];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// No line end follows the version, so this text suits servers that answer after one read, as
// serveFloor does. Session requests need kKeepAliveTail in its place.
std::string requestText(const std::string &path) { return "GET /" + path + " HTTP/1.1"; }

// What the live page costs the server: a stream of 4 inputs at 100 samples/s read as it comes,
// and the page's status refresh once a second. Runs in a child until killed.
pid_t startPageLoad(int httpPort) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid != 0) return pid;
    // The loop below has no end of its own: pair kills this child after the slice, and this
    // setting ends it should the benchmark die first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sockaddr_in addr = loopback(httpPort);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) _exit(1);
    std::string ask = "GET /api/stream?channels=0/0,0/1,0/2,0/3&range=0&rate=100 HTTP/1.1\r\n\r\n";
    if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) < 0) _exit(1);
    char buf[8192];
    long long nextStatus = nowNs();
    for (;;) {
        // The timeout of 100 ms brings the loop round to the status refresh even while the stream
        // is silent.
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0 && read(fd, buf, sizeof buf) <= 0) _exit(1);
        if (nowNs() >= nextStatus) {
            exchange(addr, "GET /api/status HTTP/1.1\r\n\r\n");
            // Adding to the planned time, not to the present one, keeps the rate at one a second
            // when a refresh runs late.
            nextStatus += 1000000000LL;
        }
    }
}

// The kernel picks the port when the socket is bound to 0 and getsockname reads it back. The
// socket is closed again so that morva can bind the port itself, so the number should be used at
// once.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        die("no free port");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Connections that are opened and then say nothing, as idle clients would.
std::vector<int> holdIdle(const sockaddr_in &addr, int count) {
    // The caller owns the descriptors and has to hand them to releaseIdle; until then the server
    // keeps one open connection for each.
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            die("an idle connection could not be opened");
        fds.push_back(fd);
    }
    return fds;
}

void releaseIdle(std::vector<int> &fds) {
    for (int fd : fds) close(fd);
    fds.clear();
}

// ---- The floor: the least a server of this protocol can do per connection ----

int floorListen() {
    // Asks for passive addresses of either family with port 0 and takes the first that can be
    // bound; boundPort then tells which port the kernel chose.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *list = nullptr;
    if (getaddrinfo(nullptr, "0", &hints, &list) != 0) die("floor: getaddrinfo failed");
    int fd = -1;
    for (addrinfo *p = list; p != nullptr && fd == -1; p = p->ai_next) {
        fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd == -1) continue;
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, p->ai_addr, p->ai_addrlen) == -1) {
            close(fd);
            // The loop runs while fd is -1, so this reset moves it on to the next address;
            // otherwise it would stop with a descriptor already closed.
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd == -1 || listen(fd, 10) == -1) die("floor: cannot listen");
    return fd;
}

// sockaddr_storage has room for both families, and the family decides which structure the port is
// read from.
int boundPort(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
}

// Single-threaded: accept, TCP_NODELAY, one read, one write of the reply, close.
[[noreturn]] void serveFloor(int listenFd, const std::string &reply) {
    // The request is not parsed: whatever the first read brings gets the fixed reply, and a client
    // that closes without sending gets none.
    const int nodelay = 1;
    char buf[1024];
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        if (read(fd, buf, sizeof buf - 1) > 0)
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
                // A client that has gone changes nothing here.
            }
        // Closing is what tells the client's exchange that the reply is complete.
        close(fd);
    }
}

// Pid 0 means that no process was started or that an attached server's id was not given; the code
// that reads /proc or sends SIGTERM relies on this.
struct Server {
    pid_t pid = 0;
    int port = 0;
};

// A floor server in a child process: serve is serveFloor, or serveSessionFloor for sessions.
pid_t startFloor(const std::string &reply, int &port,
                 void (*serve)(int listenFd, const std::string &reply) = serveFloor) {
    // The socket listens before the fork, so the port is known at once and early connections wait
    // in the queue until the child accepts. Unlike morva, the floor therefore needs no
    // waitForPort.
    int fd = floorListen();
    port = boundPort(fd);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGPIPE, SIG_IGN);
        serve(fd, reply);
        _exit(0);
    }
    // The child keeps its own copy; with this one closed the listening socket goes away together
    // with the floor.
    close(fd);
    return pid;
}

// ---- The morva under test ----

pid_t startMorva(const Options &opt, const std::string &workdir, const std::string &consolePath,
                 const std::vector<std::string> &extra = {}) {
    std::string errors = workdir + "/errors.txt";
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        // The setting outlasts execv of an ordinary program, so morva is killed when the benchmark
        // ends without stopping it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(workdir.c_str()) != 0) _exit(126);
        int out = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Leaves morva with descriptors 0, 1 and 2 at its start. Anything inherited from the
        // benchmark would otherwise appear in the descriptor counts.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        // Idle connections are held for the whole idle comparison, not cut at the read deadline.
        std::vector<std::string> args = {"morva", "--simulate", "--port", "0", "--read-timeout",
                                         "3600"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The pointers lead into the strings of args, so they are taken after the last insert,
        // which may move the strings. execv needs the null pointer at the end.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(opt.morva.c_str(), argv.data());
        // Reached only when execv fails; waitForPort then sees the child end and stops the run.
        _exit(127);
    }
    return pid;
}

// morva is started with port 0, so its real port has to be looked up. 500 tries 10 ms apart make
// the 5 s limit. A server with an HTTP port listens twice, and except names the port that is not
// wanted.
int waitForPort(pid_t pid, int except = 0) {
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        // Notices a child that has ended at once, so that a failed start does not cost the full
        // wait.
        if (waitpid(pid, &status, WNOHANG) == pid) die("morva ended before listening");
        int port = listeningPort(pid, except);
        if (port != 0) return port;
        usleep(10000);
    }
    die("morva did not listen within 5 s");
}

// ---- Load: P client processes, each timing its own exchanges ----

// Shared with the client processes: their start and end times and failures, and after them in
// the same mapping the latency of every unit of work.
struct Shared {
    // One slot per client: parseOptions holds the client count to 64, and a higher limit there
    // needs longer arrays here.
    long long start[64];
    long long end[64];
    long errors[64];
};

Shared *shared = nullptr;
long long *sharedLatencies = nullptr;
long capacity = 0;  // latencies there is room for

// Must be called before the clients are forked, since they inherit the mapping. MAP_SHARED makes
// their writes visible to the parent; ordinary memory would be copied on write and the times lost.
void mapShared(long entries) {
    capacity = entries;
    size_t size = sizeof(Shared) + sizeof(long long) * static_cast<size_t>(entries);
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) die("mmap failed");
    shared = static_cast<Shared *>(p);
    // The latencies start right behind the one Shared. With 8-byte longs that is 1536 bytes in, so
    // 100000 entries need 801536 bytes altogether.
    sharedLatencies = reinterpret_cast<long long *>(shared + 1);
}

// One measurement, possibly gathered in several slices.
struct Result {
    // count and errors speak of units of work, which are single exchanges on one side and block
    // updates of two exchanges on another.
    long count = 0;
    long errors = 0;
    double wallNs = 0;
    double serverCpuNs = 0;
    double clientCpuNs = 0;
    double othersNs = 0;  // processor time of everything else while this ran
    double p50 = 0, p99 = 0, max = 0;  // ns
    std::vector<long long> latencies;
    double perSecond() const { return wallNs > 0 ? count / (wallNs / 1e9) : 0; }
    // Wall time divided by units, not the latency of one unit: four clients that finish 10000
    // exchanges in 0.5 s give 50 us here, though each exchange takes about 200 us.
    double meanNs() const { return count > 0 ? wallNs / count : 0; }

    // Pools the raw latencies, because percentiles of slices cannot be added. Call it for every
    // slice before computePercentiles, which empties the list.
    void add(const Result &slice) {
        count += slice.count;
        errors += slice.errors;
        // The slices' own times are added, so the pauses and the other side's turns between them
        // do not count.
        wallNs += slice.wallNs;
        // An unknown server gives -1 per slice, so four slices add up to -4; the sum stays
        // negative and printResult leaves the figure out.
        serverCpuNs += slice.serverCpuNs;
        clientCpuNs += slice.clientCpuNs;
        othersNs += slice.othersNs;
        latencies.insert(latencies.end(), slice.latencies.begin(), slice.latencies.end());
    }

    // A second call finds the list empty and keeps the figures already set.
    void computePercentiles() {
        if (latencies.empty()) return;
        std::sort(latencies.begin(), latencies.end());
        size_t n = latencies.size();
        // With 200 latencies p50 is the entry at index 100 and p99 the one at index 198 of the
        // sorted list; nothing is interpolated.
        p50 = static_cast<double>(latencies[n / 2]);
        p99 = static_cast<double>(latencies[std::min(n - 1, n * 99 / 100)]);
        max = static_cast<double>(latencies.back());
        latencies.clear();
        // Comparison keeps a Result for each round, and clear alone would keep the memory.
        latencies.shrink_to_fit();
    }
};

// One unit of work of a client; false when it failed.
using Work = bool (*)(const void *ctx);

// Writes only to its own slot and to the latencies from first to first + count - 1, so the clients
// need no lock between them.
void runClient(int slot, long first, long count, Work work, const void *ctx, int go) {
    char token;
    if (read(go, &token, 1) < 0) _exit(1);  // returns 0 once the parent closes its end
    long errors = 0;
    shared->start[slot] = nowNs();
    for (long i = 0; i < count; ++i) {
        // The clock is read twice per unit, and this small cost is part of the wall time on both
        // sides of a comparison.
        long long t0 = nowNs();
        if (!work(ctx)) ++errors;
        sharedLatencies[first + i] = nowNs() - t0;
    }
    shared->end[slot] = nowNs();
    shared->errors[slot] = errors;
}

// Forks the clients, holds them at a pipe, reads the server's processor time, lets them go
// together and gathers their times once all have ended.
Result runLoad(int clients, long total, Work work, const void *ctx, pid_t server,
               bool quietClients) {
    // The cut total is also the count in the result. A caller that needs more units has to run
    // several measurements, as memoryPhase does.
    if (total > capacity) total = capacity;
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) die("pipe failed");
    std::vector<pid_t> pids;
    // Text still in the buffer would be copied into each child and printed again by the child's
    // own fflush.
    fflush(stdout);
    long first = 0;
    for (int c = 0; c < clients; ++c) {
        // The remainder goes to the first clients: 10 units among 4 become 3, 3, 2 and 2, with
        // first at 0, 3, 6 and 8.
        long count = total / clients + (c < total % clients ? 1 : 0);
        pid_t pid = fork();
        if (pid < 0) die("fork failed");
        if (pid == 0) {
            // The read in runClient returns only when no write end is left open. A client that
            // kept its copy would hold itself and the others at the barrier.
            close(go[1]);
            if (quietClients) {  // the client library's console lines are not what is timed
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                close(null);
                // A large full buffer keeps the library's lines from costing a write each.
                setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
            }
            runClient(c, first, count, work, ctx, go[0]);
            fflush(stdout);
            _exit(0);
        }
        pids.push_back(pid);
        first += count;
    }
    close(go[0]);
    usleep(20000);  // let every client reach the barrier
    // Read after the forks and before the barrier opens, so the server's time covers just the work
    // of these clients.
    long long cpu0 = cpuNs(server);
    long long busy0 = tasksBusyNs();
    close(go[1]);
    long long clientCpu = 0;
    for (pid_t pid : pids) {
        int status = 0;
        struct rusage usage {};
        // wait4 gives the usage of this one child; getrusage would give the sum over all children
        // reaped so far.
        wait4(pid, &status, 0, &usage);
        // The mapping is reused and not cleared, so after a broken client its slots could still
        // hold times of an earlier measurement.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a client process failed");
        clientCpu += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
    }
    long long cpu1 = cpuNs(server);
    long long busy1 = tasksBusyNs();

    Result r;
    r.count = total;
    // From the earliest start to the latest end, so a client that begins late or ends early does
    // not shorten the time.
    long long start = shared->start[0], end = shared->end[0];
    for (int c = 0; c < clients; ++c) {
        start = std::min(start, shared->start[c]);
        end = std::max(end, shared->end[c]);
        r.errors += shared->errors[c];
    }
    r.wallNs = static_cast<double>(end - start);
    r.serverCpuNs = server > 0 ? static_cast<double>(cpu1 - cpu0) : -1;
    r.clientCpuNs = static_cast<double>(clientCpu);
    // What the processors ran besides this measurement's server and clients: other users' work.
    r.othersNs = static_cast<double>(busy1 - busy0 - clientCpu - (server > 0 ? cpu1 - cpu0 : 0));
    // Copied out because the next runLoad writes over the same room.
    r.latencies.assign(sharedLatencies, sharedLatencies + total);
    return r;
}

// ---- The two kinds of work ----

struct ExchangeCtx {
    sockaddr_in addr;
    std::string request;
    std::string expect;  // the reply must begin with this
};

// The reply may go on after expect. For morva that is just the success head, so the value read may
// change between exchanges; for the floor it is the whole reply. An empty reply does not match.
bool exchangeWork(const void *ctx) {
    const auto *x = static_cast<const ExchangeCtx *>(ctx);
    std::string reply = exchange(x->addr, x->request);
    return reply.compare(0, x->expect.size(), x->expect) == 0;
}

struct BlockCtx {
    std::string host;  // "127.0.0.1:port"
    std::string device, subdevice, channel, range;
    std::string maxdata;  // the message text of the initialisation's maximum-value reply
};

// One request through the client library as the block makes it; false when it failed.
bool blockExchange(const char *host, const char *path, char *raw, char *text) {
    // Each step runs only when the one before it succeeded, and the socket is closed either way.
    // raw and text need room for the library's messages; the caller gives QUESTA_BUFFER_SIZE bytes
    // for both.
    int sockfd = connectToServer(host);
    if (sockfd <= 0) return false;
    bool ok = clientSender(sockfd, path) > 0 && clientReceiver(sockfd, raw) > 0 &&
              checkCmdStatus(raw, text) == 0;
    close(sockfd);
    return ok;
}

// One output update of the block: the sample, then its physical value, each on a connection of
// its own; the update's six message buffers are allocated afresh as the block does.
bool blockUpdateWork(const void *ctx) {
    const auto *b = static_cast<const BlockCtx *>(ctx);
    char *buf[6];
    // calloc leaves empty strings, so strtod below reads a valid text even when the second
    // exchange brought nothing.
    for (char *&p : buf) p = static_cast<char *>(calloc(QUESTA_BUFFER_SIZE, 1));
    char *dataReadMsg = buf[0], *dataReadStat = buf[1], *recvDataRead = buf[2];
    char *toPhysMsg = buf[3], *toPhysStat = buf[4], *recvToPhys = buf[5];
    remoteComediDataRead(b->device.c_str(), b->subdevice.c_str(), b->channel.c_str(),
                         b->range.c_str(), dataReadMsg);
    bool ok = blockExchange(b->host.c_str(), dataReadMsg, dataReadStat, recvDataRead);
    if (ok) {
        // The sample's text goes into the second request, so the two exchanges cannot overlap.
        remoteComediToPhys(recvDataRead, b->maxdata.c_str(), toPhysMsg);
        ok = blockExchange(b->host.c_str(), toPhysMsg, toPhysStat, recvToPhys);
        volatile double value = strtod(recvToPhys, nullptr);
        ok = ok && !std::isnan(value);
    }
    for (char *p : buf) free(p);
    return ok;
}

// The same two requests by the benchmark's own client, which tells the server's share of an
// update from the client library's.
struct RawBlockCtx {
    sockaddr_in addr;
    std::string readRequest;
    std::string maxdata;
};

bool rawBlockUpdateWork(const void *ctx) {
    const auto *b = static_cast<const RawBlockCtx *>(ctx);
    const size_t head = strlen(kSuccessHead);
    std::string sample = exchange(b->addr, b->readRequest);
    if (sample.compare(0, head, kSuccessHead) != 0) return false;
    // The payload goes into the next path as it came: the sample 2048 with a maximum of 4095 asks
    // for comedi_to_phys/2048/4095.
    std::string value = exchange(
        b->addr, requestText("comedi_to_phys/" + sample.substr(head) + "/" + b->maxdata));
    if (value.compare(0, head, kSuccessHead) != 0) return false;
    volatile double physical = strtod(value.c_str() + head, nullptr);
    return !std::isnan(physical);
}

// ---- Reporting ----

double median(std::vector<double> v) {
    // Takes a copy because it sorts. An even count gives the mean of the middle two, so 1, 2, 4
    // and 8 give 3; an empty list gives 0.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string us(double ns) {
    char text[32];
    // Switches to milliseconds from 1000000 ns on: 84200 prints as 84.2us and 1500000 as 1.50ms.
    snprintf(text, sizeof text, ns >= 1e6 ? "%.2fms" : "%.1fus", ns >= 1e6 ? ns / 1e6 : ns / 1e3);
    return text;
}

void printResult(const char *who, const Result &r, const char *unit) {
    printf("    %-6s %8.0f %s/s  p50 %-8s p99 %-8s max %-8s", who, r.perSecond(), unit,
           us(r.p50).c_str(), us(r.p99).c_str(), us(r.max).c_str());
    if (r.serverCpuNs >= 0) printf("  server cpu %s/%s", us(r.serverCpuNs / r.count).c_str(), unit);
    // The others figure is a difference between tick counts and finer times and can fall a little
    // below zero, which is shown as 0. One processor kept busy throughout is 100%, so several can
    // give more.
    printf("  clients cpu %s/%s  others %.0f%%", us(r.clientCpuNs / r.count).c_str(), unit,
           r.wallNs > 0 ? std::max(0.0, 100.0 * r.othersNs / r.wallNs) : 0.0);
    if (r.errors) printf("  FAILED %ld", r.errors);
    printf("\n");
}

// ---- Set-up of the run ----

void usage(FILE *out) {
    fprintf(out,
            "Usage: morva-bench [OPTION]...\n"
            "Measures morva against a minimal floor server on loopback, in alternating rounds.\n"
            "\n"
            "  --morva PATH        the server to start (default: the one built with this program)\n"
            "  --attach PORT       measure a morva already listening on PORT instead\n"
            "  --pid PID           its process id, for the CPU, memory and descriptor figures\n"
            "  --console FILE      the started morva's standard output (default WORKDIR/console.txt;\n"
            "                      /dev/null is accepted)\n"
            "  --workdir DIR       working directory of the started morva (default: a fresh one\n"
            "                      under /tmp, removed at the end)\n"
            "  --keep              keep the working directory\n"
            "  --request PATH      request path of exchange mode (default comedi_data_read/0/0/0/0)\n"
            "  --block D/S/C/R     device/subdevice/channel/range of block-update mode (default 0/0/0/0)\n"
            "  -n, --exchanges N   exchanges per measurement (default 10000; block updates: N/2)\n"
            "  -p, --clients P     concurrent client processes (default 4)\n"
            "  -r, --rounds R      alternating rounds (default 7)\n"
            "  --slices S          each measurement of a round is taken in S slices, floor and\n"
            "                      morva alternating (default 4)\n"
            "  --memory-requests M requests of memory mode (default 100000)\n"
            "  --idle N            silent connections held open in idle mode (default 50)\n"
            "  --only MODE         exchange, block, memory, idle, page, session or acquire; may\n"
            "                      be repeated\n"
            "  --quick             a short run that proves the program works (figures meaningless)\n"
            "  --help\n");
}

// Refuses zero, negative numbers, an empty text and trailing characters such as "10x", so the
// divisions by clients and slices do not meet a zero.
long positive(const char *text, const char *what) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v <= 0) die(std::string("bad ") + what + ": " + text);
    return v;
}

Options parseOptions(int argc, char **argv) {
    Options opt;
    // The values start at 1 and stay far below the character codes of 'n', 'p' and 'r', with which
    // they share the switch.
    enum { kMorva = 1, kAttach, kPid, kConsole, kWorkdir, kKeep, kRequest, kBlock, kMemory, kOnly, kQuick, kHelp, kSlices, kIdle };
    static const option longOptions[] = {
        {"morva", required_argument, nullptr, kMorva},
        {"attach", required_argument, nullptr, kAttach},
        {"pid", required_argument, nullptr, kPid},
        {"console", required_argument, nullptr, kConsole},
        {"workdir", required_argument, nullptr, kWorkdir},
        {"keep", no_argument, nullptr, kKeep},
        {"request", required_argument, nullptr, kRequest},
        {"block", required_argument, nullptr, kBlock},
        {"exchanges", required_argument, nullptr, 'n'},
        {"clients", required_argument, nullptr, 'p'},
        {"rounds", required_argument, nullptr, 'r'},
        {"slices", required_argument, nullptr, kSlices},
        {"memory-requests", required_argument, nullptr, kMemory},
        {"idle", required_argument, nullptr, kIdle},
        {"only", required_argument, nullptr, kOnly},
        {"quick", no_argument, nullptr, kQuick},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    bool only = false;
    int c;
    while ((c = getopt_long(argc, argv, "n:p:r:", longOptions, nullptr)) != -1) {
        switch (c) {
            case kMorva: opt.morva = optarg; break;
            case kAttach: opt.attachPort = static_cast<int>(positive(optarg, "port")); break;
            case kPid: opt.attachPid = static_cast<pid_t>(positive(optarg, "pid")); break;
            case kConsole: opt.console = optarg; break;
            case kWorkdir: opt.workdir = optarg; break;
            case kKeep: opt.keep = true; break;
            case kRequest: opt.request = optarg; break;
            case kBlock: opt.block = optarg; break;
            case 'n': opt.exchanges = positive(optarg, "exchange count"); break;
            // Values above 64 are lowered without a message, to fit the slots of Shared.
            case 'p': opt.clients = static_cast<int>(std::min(64L, positive(optarg, "client count"))); break;
            case 'r': opt.rounds = static_cast<int>(positive(optarg, "round count")); break;
            case kSlices: opt.slices = static_cast<int>(positive(optarg, "slice count")); break;
            case kMemory: opt.memoryRequests = positive(optarg, "request count"); break;
            case kIdle: opt.idle = static_cast<int>(std::min(900L, positive(optarg, "idle count"))); break;
            case kOnly:
                // The first --only clears the defaults and later ones add to it, so "--only block
                // --only idle" runs these two modes.
                if (!only) opt.exchangeMode = opt.blockMode = opt.memoryMode = opt.idleMode =
                        opt.pageMode = opt.sessionMode = opt.acquireMode = false;
                only = true;
                if (strcmp(optarg, "exchange") == 0) opt.exchangeMode = true;
                else if (strcmp(optarg, "block") == 0) opt.blockMode = true;
                else if (strcmp(optarg, "memory") == 0) opt.memoryMode = true;
                else if (strcmp(optarg, "idle") == 0) opt.idleMode = true;
                else if (strcmp(optarg, "page") == 0) opt.pageMode = true;
                else if (strcmp(optarg, "session") == 0) opt.sessionMode = true;
                else if (strcmp(optarg, "acquire") == 0) opt.acquireMode = true;
                else die(std::string("unknown mode ") + optarg);
                break;
            case kQuick:
                // Options take effect in the order given: "--quick -n 1000" measures 1000
                // exchanges, while "-n 1000 --quick" measures 200.
                opt.quick = true;
                opt.exchanges = 200;
                opt.rounds = 1;
                opt.slices = 2;
                opt.clients = 2;
                opt.memoryRequests = 2000;
                opt.idle = 10;
                break;
            case kHelp: usage(stdout); exit(0);
            default: usage(stderr); exit(2);
        }
    }
    if (optind < argc) die(std::string("unexpected argument ") + argv[optind]);
    return opt;
}

// "0/0/4/0" gives four parts. An empty part in the middle is kept, but a slash at the end adds
// none, which matters to the check for four parts in initialiseBlock.
std::vector<std::string> splitSlash(const std::string &text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '/')) parts.push_back(part);
    return parts;
}

// A reply that the benchmark relies on: success, or the run means nothing.
std::string mustSucceed(const sockaddr_in &addr, const std::string &path) {
    // Returns the reply with its head, so that the floor can repeat it whole; callers that want
    // the value cut the head off.
    std::string reply = exchange(addr, requestText(path));
    if (reply.compare(0, strlen(kSuccessHead), kSuccessHead) != 0)
        die("request " + path + " got the reply '" + reply + "'");
    return reply;
}

// ---- The phases ----

// What one side of a comparison runs: its work, how many units, against which server.
struct Side {
    // Copies of a Side share ctx and idleTo, which are plain pointers; the objects behind them
    // belong to the caller.
    Work work;
    const void *ctx;
    long count;
    pid_t server;
    bool quiet;  // its console lines go to /dev/null
    const sockaddr_in *idleTo = nullptr;  // holds idleCount silent connections there meanwhile
    int idleCount = 0;
    int pageOn = 0;  // an HTTP port on which the live page's load runs meanwhile
};

// Floor and morva measured in alternating slices (ABBA within a round, the other way round in
// the next), so that a burst of outside load falls on both alike.
void pair(int round, int slices, int clients, const Side &floorSide, const Side &morvaSide,
          Result &floorOut, Result &morvaOut) {
    // Result::add accumulates, so both sides start from nothing in each round.
    floorOut = Result{};
    morvaOut = Result{};
    for (int slice = 0; slice < slices; ++slice) {
        // In round 0, slices 0 to 3 give the sums 0, 1, 3 and 4, so the floor goes first, then
        // morva twice, then the floor again. Round 1 adds one to each sum and reverses this.
        bool floorFirst = (round + slice + slice / 2) % 2 == 0;
        for (int step = 0; step < 2; ++step) {
            const Side &side = (step == 0) == floorFirst ? floorSide : morvaSide;
            // The sides are told apart by address, so floorSide and morvaSide must be separate
            // objects even when their contents agree.
            Result &out = &side == &floorSide ? floorOut : morvaOut;
            long count = side.count / slices + (slice < side.count % slices ? 1 : 0);
            // Happens when there are fewer units than slices: one update in four slices runs in
            // the first alone.
            if (count == 0) continue;
            std::vector<int> idle;
            if (side.idleTo != nullptr) {
                idle = holdIdle(*side.idleTo, side.idleCount);
                usleep(20000);  // accepted and waited on before the clients start
            }
            pid_t page = side.pageOn != 0 ? startPageLoad(side.pageOn) : 0;
            if (page != 0) usleep(200000);  // the stream runs before the clients start
            out.add(runLoad(clients, count, side.work, side.ctx, side.server, side.quiet));
            // The silent connections stay open until the measurement is over; for a side without
            // them the list is empty.
            releaseIdle(idle);
            if (page != 0) {
                // The page's child runs until killed, and waitpid then collects it so that no
                // zombie stays behind.
                kill(page, SIGKILL);
                waitpid(page, nullptr, 0);
            }
        }
    }
    // Follows the last slice, since the percentiles are taken over the latencies of all slices and
    // the list is then dropped.
    floorOut.computePercentiles();
    morvaOut.computePercentiles();
}

// One line of the report: morva (or an update) against the floor, once per round.
struct Comparison {
    // main fills the members by position in brace lists, so a new one must not go between these.
    // base and baseName stand last and are set by name where needed.
    std::string label;
    const char *unit;  // what morva's side counts: "x" (exchange) or "update"
    int clients;
    bool byRate;         // ratio of rates (exchange mode) or of mean times (block updates)
    const char *target;  // printed beside the median; nullptr: none
    Side morva;
    std::vector<double> ratios;
    std::vector<Result> floors, morvas;
    const Side *base = nullptr;  // what morva is measured against; nullptr: the floor
    const char *baseName = "floor";

    // Runs one round and prints it, and keeps both results for summarise and failures.
    void measure(int round, int slices, const Side &floorSide) {
        Result f, m;
        pair(round, slices, clients, base != nullptr ? *base : floorSide, morva, f, m);
        // The two ratios read in opposite directions: for rates a higher value is better for
        // morva, while for mean times, such as an update of 120 us against an exchange of 50 us
        // giving 2.4, a lower one is.
        double ratio = byRate ? m.perSecond() / f.perSecond() : m.meanNs() / f.meanNs();
        printf("  %s\n", label.c_str());
        printResult(baseName, f, "x");
        printResult("morva", m, unit);
        if (byRate)
            printf("    morva/%s %.3f\n", baseName, ratio);
        else
            printf("    %s %s / floor exchange %s = %.3f\n", unit, us(m.meanNs()).c_str(),
                   us(f.meanNs()).c_str(), ratio);
        ratios.push_back(ratio);
        floors.push_back(f);
        morvas.push_back(m);
    }

    void summarise() const {
        // Takes a plain function pointer, so the getters passed to it must not capture anything.
        auto med = [](const std::vector<Result> &v, double (*get)(const Result &)) {
            std::vector<double> x;
            for (const Result &r : v) x.push_back(get(r));
            return median(x);
        };
        auto rate = [](const Result &r) { return r.perSecond(); };
        auto mean = [](const Result &r) { return r.meanNs(); };
        auto p50 = [](const Result &r) { return r.p50; };
        auto cpu = [](const Result &r) { return r.serverCpuNs / r.count; };
        printf("  %s:\n    %s %.0f x/s (%s each, p50 %s, server cpu %s/x)\n", label.c_str(),
               baseName, med(floors, rate), us(med(floors, mean)).c_str(), us(med(floors, p50)).c_str(),
               us(med(floors, cpu)).c_str());
        printf("    morva %.0f %s/s (%s each, p50 %s, server cpu %s/%s)\n", med(morvas, rate), unit,
               us(med(morvas, mean)).c_str(), us(med(morvas, p50)).c_str(),
               us(med(morvas, cpu)).c_str(), unit);
        // The median of the rounds' ratios, not the ratio of the medians above: a slow spell that
        // hits both sides of a round leaves that round's ratio nearly unchanged.
        printf("    %s%s %.3f", byRate ? "morva/" : "update/floor exchange",
               byRate ? baseName : "", median(ratios));
        if (target != nullptr) printf("  (target %s)", target);
        printf("\n");
    }

    long failures() const {
        long n = 0;
        for (const auto *v : {&floors, &morvas})
            for (const Result &r : *v) n += r.errors;
        return n;
    }
};

// The client sees the end of its reply before the server has closed the request's files: a
// snapshot waits until the server is back in accept.
void settle() { usleep(100000); }

// Peak resident size and descriptors after a first thousand requests and after all of them;
// returns the failed exchanges.
long memoryPhase(const Options &opt, const ExchangeCtx &ctx, pid_t pid) {
    // The first mark is at 1000 requests, or at half of them for short runs: 500 requests put it
    // at 250.
    long firstMark = std::min(1000L, opt.memoryRequests / 2);
    settle();
    printf("memory (pid %d): at start VmHWM %ld kB, VmRSS %ld kB, %zu descriptors\n", pid,
           statusKb(pid, "VmHWM"), statusKb(pid, "VmRSS"), openDescriptors(pid).size());
    long errors = runLoad(1, firstMark, exchangeWork, &ctx, pid, false).errors;
    settle();
    // VmHWM is the highest size so far and does not fall again, so the growth printed at the end
    // is what the requests after the first mark added to the peak.
    long hwm1 = statusKb(pid, "VmHWM");
    std::vector<std::string> fds1 = openDescriptors(pid);
    printf("  after %ld requests: VmHWM %ld kB, VmRSS %ld kB, %zu descriptors\n", firstMark, hwm1,
           statusKb(pid, "VmRSS"), fds1.size());
    long done = firstMark;
    while (done < opt.memoryRequests) {
        // One measurement holds at most capacity latencies: with room for 100000, the 249000
        // requests left of 250000 go as 100000, 100000 and 49000.
        long chunk = std::min(opt.memoryRequests - done, capacity);
        errors += runLoad(1, chunk, exchangeWork, &ctx, pid, false).errors;
        done += chunk;
    }
    settle();
    long hwm2 = statusKb(pid, "VmHWM");
    std::vector<std::string> fds2 = openDescriptors(pid);
    printf("  after %ld requests: VmHWM %ld kB, VmRSS %ld kB, %zu descriptors", done, hwm2,
           statusKb(pid, "VmRSS"), fds2.size());
    if (errors) printf("  FAILED %ld", errors);
    printf("\n  peak growth %+ld kB, descriptor growth %+ld\n", hwm2 - hwm1,
           static_cast<long>(fds2.size()) - static_cast<long>(fds1.size()));
    for (const std::string &fd : fds2) printf("    fd %s\n", fd.c_str());
    return errors;
}

// The block's initialisation: the maximum sample value kept as text, the range kept by the
// server for the conversions.
void initialiseBlock(const Options &opt, const sockaddr_in &addr, int port, BlockCtx &block,
                     RawBlockCtx &raw) {
    // Has to run before either block work, which needs the maximum in its second request.
    std::vector<std::string> b = splitSlash(opt.block);
    if (b.size() != 4) die("--block wants device/subdevice/channel/range");
    block = {"127.0.0.1:" + std::to_string(port), b[0], b[1], b[2], b[3], ""};
    std::string maxReply =
        mustSucceed(addr, "comedi_get_maxdata/" + b[0] + "/" + b[1] + "/" + b[2]);
    block.maxdata = maxReply.substr(strlen(kSuccessHead));
    // The reply itself is not needed; the request is made for what it sets up in the server.
    mustSucceed(addr, "comedi_get_range/" + opt.block);
    raw = {addr, requestText("comedi_data_read/" + opt.block), block.maxdata};
}

// ---- Sessions: the round trip on an open connection, and the block family's steps ----

constexpr const char *kKeepAliveTail = " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";

// The floor in session mode: every complete request on any open connection gets `reply` at once.
[[noreturn]] void serveSessionFloor(int listenFd, const std::string &reply) {
    const int nodelay = 1;
    std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
    // fds and pending go by the same index, so this empty text stands for the listening socket and
    // both lists must grow and shrink together.
    std::vector<std::string> pending{""};
    char buf[8192];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        // Runs from the last connection down to index 1, so an erase does not move the ones still
        // to be looked at. Index 0, the listener, is handled below.
        for (size_t i = fds.size(); i-- > 1;) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                pending.erase(pending.begin() + static_cast<long>(i));
                continue;
            }
            std::string &text = pending[i];
            text.append(buf, static_cast<size_t>(n));
            std::string out;
            // A read may bring part of a request or several at once. The rest stays in text until
            // its blank line arrives, and eight pipelined requests are answered with eight replies
            // in one send.
            for (size_t end; (end = text.find("\r\n\r\n")) != std::string::npos;) {
                text.erase(0, end + 4);
                out += reply;
            }
            if (!out.empty() && send(fds[i].fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
                // The client has gone; its end is seen at the next read.
            }
        }
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
                // Added after the loop over the connections, so a new one is first looked at after
                // the next poll has filled in its events.
                fds.push_back({fd, POLLIN, 0});
                pending.emplace_back();
            }
        }
    }
}

// A bare client on one open connection: one request written, its reply read by its length.
class OpenConnection {
   public:
    explicit OpenConnection(const sockaddr_in &addr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int nodelay = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        if (connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            die("session: cannot connect");
    }
    ~OpenConnection() { close(fd_); }
    // The destructor closes the descriptor, and a copy would close it a second time.
    OpenConnection(const OpenConnection &) = delete;
    OpenConnection &operator=(const OpenConnection &) = delete;

    // The whole reply (head and body), or "" when the connection failed.
    std::string roundTrip(const std::string &request) {
        // An empty request sends nothing and passes this test, so roundTrip("") simply collects
        // the next reply of a pipelined batch.
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return {};
        for (;;) {
            // The kept bytes are searched before reading, because one read may have brought
            // several replies; waiting for more could then block for good.
            size_t headEnd = in_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                size_t at = in_.find("Content-Length: ");
                // "Content-Length: " is 16 characters long. When the field is missing, or stands
                // only after the head, the length is 0 and the reply ends with its head.
                size_t length = at < headEnd ? strtoul(in_.c_str() + at + 16, nullptr, 10) : 0;
                if (in_.size() >= headEnd + 4 + length) {
                    std::string reply = in_.substr(0, headEnd + 4 + length);
                    // What follows belongs to the next reply and stays for the next call.
                    in_.erase(0, headEnd + 4 + length);
                    return reply;
                }
            }
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return {};
            in_.append(buf, static_cast<size_t>(n));
        }
    }

   private:
    int fd_ = -1;
    std::string in_;
};

// Mean time of one step over `steps`, in ns; failed steps are counted into `errors`.
template <typename Step>
double timeSteps(long steps, long &errors, Step step) {
    // Failed steps take part in the mean as well, so a mean is worth reading only when errors has
    // not grown.
    long long t0 = nowNs();
    for (long i = 0; i < steps; ++i)
        if (!step()) ++errors;
    return static_cast<double>(nowNs() - t0) / static_cast<double>(steps);
}

// Lines of the started morva's console that say a connection was accepted.
long acceptedSoFar(const std::string &consolePath) {
    // Relies on the wording of the server's console line. Callers use the difference of two
    // counts, since the file also holds earlier connections.
    std::string text = slurp(consolePath);
    long count = 0;
    for (size_t at = text.find("morva: connected to"); at != std::string::npos;
         at = text.find("morva: connected to", at + 1))
        ++count;
    return count;
}

// The block family's steps through the client library's sessions against the specified block's
// update and against the bare round trip on an open connection, to morva and to the floor
// answering in session mode. Returns the failed steps.
long sessionPhase(const Options &opt, const sockaddr_in &morvaAddr, int morvaPort,
                  const std::string &consolePath) {
    setenv("QUESTA_QUIET", "1", 1);  // the library's progress lines are not what is timed
    const std::string aiPath = "comedi_data_read_phys/0/0/4/0";
    const std::string aiRequest = "GET /" + aiPath + kKeepAliveTail;
    std::string sessionReply;
    {
        // The inner block closes this connection before anything is timed.
        OpenConnection probe(morvaAddr);
        sessionReply = probe.roundTrip(aiRequest);
    }
    if (sessionReply.compare(0, 15, "HTTP/1.1 200 OK") != 0)
        die("session: morva does not answer " + aiPath + " in a session");
    Server floor;
    // The floor repeats morva's own session reply, so the client reads the same bytes from both.
    floor.pid = startFloor(sessionReply, floor.port, serveSessionFloor);
    const sockaddr_in floorAddr = loopback(floor.port);

    const std::string host = "127.0.0.1:" + std::to_string(morvaPort);
    QuestaSession *session = questaSessionOpen(host.c_str());
    BlockCtx block{host, "0", "0", "4", "0", ""};
    block.maxdata = mustSucceed(morvaAddr, "comedi_get_maxdata/0/0/4").substr(strlen(kSuccessHead));
    mustSucceed(morvaAddr, "comedi_get_range/0/0/4/0");
    const int eight[8] = {3, 4, 5, 6, 7, 8, 9, 10};

    // 10000 exchanges give 2000 steps; the lower bound of 100 applies to short runs, such as 200
    // exchanges.
    long steps = std::max(100L, opt.exchanges / 5);
    long errors = 0;
    // The values index names, means and med, so a new kind needs its name at the same place. kLoop
    // is the one handled by the default branch of measure.
    enum { kFloorBare, kMorvaBare, kAiStep, kUpdate, kEight, kEightBare, kLoop, kKinds };
    const char *names[kKinds] = {
        "bare round trip, floor in session mode", "bare round trip, morva session",
        "MORVA_AI step (libquesta session, 1 request)",
        "specified block update (2 connections via libquesta)",
        "8 channels pipelined (one MORVA_AI of 8 channels)",
        "8 requests pipelined, bare client, morva session",
        "closed-loop step (MORVA_AO write + MORVA_AI read)"};
    std::vector<double> means[kKinds];
    OpenConnection floorConn(floorAddr), morvaConn(morvaAddr);
    double v8[8];
    double value = 0;
    auto measure = [&](int kind) {
        switch (kind) {
            case kFloorBare:
                return timeSteps(steps, errors, [&] { return !floorConn.roundTrip(aiRequest).empty(); });
            case kMorvaBare:
                return timeSteps(steps, errors, [&] {
                    return morvaConn.roundTrip(aiRequest).compare(0, 15, "HTTP/1.1 200 OK") == 0;
                });
            case kAiStep:
                return timeSteps(steps, errors, [&] {
                    return questaSessionReadPhys(session, 0, 0, 4, 0, &value) == 0;
                });
            case kUpdate:
                // An update makes two connections, so it gets half the steps, but at least 50.
                return timeSteps(std::max(50L, steps / 2), errors,
                                 [&] { return blockUpdateWork(&block); });
            case kEight:
                return timeSteps(steps, errors, [&] {
                    return questaSessionReadPhysMany(session, 0, 0, 8, eight, 0, v8) == 0;
                });
            case kEightBare:
                return timeSteps(steps, errors, [&] {
                    std::string batch;
                    for (int c : eight)
                        batch += "GET /comedi_data_read_phys/0/0/" + std::to_string(c) + "/0" +
                                 kKeepAliveTail;
                    // Sends the eight requests together and returns the first reply; the loop
                    // below takes the other seven.
                    if (morvaConn.roundTrip(batch).empty()) return false;
                    for (int i = 1; i < 8; ++i)
                        if (morvaConn.roundTrip("").empty()) return false;
                    return true;
                });
            default: {
                // As MORVA_AO and MORVA_AI make it: the output sent ahead, its reply read with
                // the input's; the input must show the output just written.
                static int tag;
                long step = 0;
                double result = timeSteps(steps, errors, [&] {
                    // The sign changes with every step, so a reading left from the step before is
                    // 3 V off and fails the check against 1e-3.
                    double volts = ++step % 2 == 0 ? 1.5 : -1.5;
                    char path[128];
                    snprintf(path, sizeof path, "comedi_data_write_phys/0/1/0/0/%.17g", volts);
                    const char *paths[] = {path};
                    return questaSessionSendAhead(session, &tag, 0, 1, paths, nullptr) == 0 &&
                           questaSessionReadPhys(session, 0, 0, 0, 0, &value) == 0 &&
                           std::fabs(value - volts) < 1e-3;
                });
                // Checked after the clock has stopped, so it is not part of the mean; a failure
                // counts as one more error.
                if (questaSessionAheadResult(session, &tag, nullptr) != 0) ++errors;
                return result;
            }
        }
    };
    // The block's update prints through the library; its lines go nowhere while it is timed.
    fflush(stdout);
    // Keeps the real standard output, which is put back after each measurement and needed for the
    // report.
    int savedOut = dup(1);
    int null = open("/dev/null", O_WRONLY);
    for (int kind = 0; kind < kKinds; ++kind) measure(kind);  // warm-up
    for (int round = 0; round < opt.rounds; ++round) {
        // Alternating order, so that a slow spell of the machine does not fall on one kind.
        for (int k = 0; k < kKinds; ++k) {
            int kind = round % 2 == 0 ? k : kKinds - 1 - k;
            // Flushing before each switch sends buffered text where it belongs: the report's lines
            // to the real output, the library's lines to /dev/null.
            fflush(stdout);
            dup2(null, 1);
            double mean = measure(kind);
            fflush(stdout);
            dup2(savedOut, 1);
            means[kind].push_back(mean);
        }
    }
    close(null);
    close(savedOut);

    // Connections the server accepted while a session made 1,000 MORVA_AI steps.
    long accepted = -1;
    int sessionConnections = 0;
    // Without a console file, as with an attached morva, accepted stays -1 and its line is left
    // out of the report.
    if (!consolePath.empty()) {
        QuestaSession *fresh = questaSessionOpen(host.c_str());
        settle();
        long before = acceptedSoFar(consolePath);
        for (int i = 0; i < 1000; ++i)
            if (questaSessionReadPhys(fresh, 0, 0, 4, 0, &value) != 0) ++errors;
        // Gives the server time to write its last lines before they are counted.
        settle();
        accepted = acceptedSoFar(consolePath) - before;
        sessionConnections = questaSessionConnections(fresh);
        questaSessionClose(fresh);
    }
    questaSessionClose(session);

    double med[kKinds];
    printf("sessions: %ld steps per measurement, %d rounds, medians of the mean step\n", steps,
           opt.rounds);
    for (int k = 0; k < kKinds; ++k) {
        // Kinds with fewer steps stay comparable, since these are mean times per step.
        med[k] = median(means[k]);
        printf("  %-58s %s\n", names[k], us(med[k]).c_str());
    }
    printf("  MORVA_AI step / specified update         %.3f   (target <= 0.4)\n",
           med[kAiStep] / med[kUpdate]);
    printf("  MORVA_AI step / bare round trip          %.3f floor, %.3f morva   (target <= 1.5)\n",
           med[kAiStep] / med[kFloorBare], med[kAiStep] / med[kMorvaBare]);
    printf("  8 channels / bare round trip             %.3f floor, %.3f morva   (target <= 3)\n",
           med[kEight] / med[kFloorBare], med[kEight] / med[kMorvaBare]);
    printf("  closed-loop step / bare round trip       %.3f floor, %.3f morva   (target <= 2.5)\n",
           med[kLoop] / med[kFloorBare], med[kLoop] / med[kMorvaBare]);
    if (accepted >= 0)
        printf("  connections accepted during 1000 session steps: %ld (the session opened %d; "
               "target <= 2)\n",
               accepted, sessionConnections);
    if (errors) printf("  FAILED %ld steps\n", errors);
    kill(floor.pid, SIGKILL);
    waitpid(floor.pid, nullptr, 0);
    return errors;
}

void stopServers(const Options &opt, const Server &morva, const Server &floor) {
    // The floor loops for ever and has nothing to save, so it is killed outright; morva gets
    // SIGTERM below and can end by itself. An attached morva is left running.
    kill(floor.pid, SIGKILL);
    waitpid(floor.pid, nullptr, 0);
    if (opt.attachPort != 0) return;
    kill(morva.pid, SIGTERM);
    waitpid(morva.pid, nullptr, 0);
    // ownWorkdir is empty when the user named the directory, which is then kept even without
    // --keep. Removal comes after waitpid, when morva no longer writes there.
    if (opt.keep || ownWorkdir.empty())
        printf("working directory kept: %s\n", opt.workdir.c_str());
    else
        removeOwnWorkdir();
}

}  // namespace

int main(int argc, char **argv) {
    Options opt = parseOptions(argc, argv);
    // An ignored signal stays ignored through fork and execv, so a write to a closed connection by
    // the client library returns an error and does not end the process.
    signal(SIGPIPE, SIG_IGN);
    std::string consolePath;
    Server morva;
    if (opt.attachPort != 0) {
        morva.port = opt.attachPort;
        // Stays 0 without --pid; the memory phase and the figures taken from /proc are then
        // skipped.
        morva.pid = opt.attachPid;
    } else {
        if (opt.workdir.empty()) {
            // mkdtemp writes the final name into this array, so it cannot be a string literal.
            char tmpl[] = "/tmp/morva-bench-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
            opt.workdir = ownWorkdir = tmpl;
        }
        consolePath = opt.console.empty() ? opt.workdir + "/console.txt" : opt.console;
        morva.pid = startMorva(opt, opt.workdir, consolePath);
        morva.port = waitForPort(morva.pid);
    }
    sockaddr_in morvaAddr = loopback(morva.port);

    // The device is opened once; the default request then reads channel 0.
    mustSucceed(morvaAddr, "comedi_open/0/");
    // This reply becomes the floor's fixed answer, so the request must have succeeded before the
    // floor starts.
    std::string reply = mustSucceed(morvaAddr, opt.request);

    Server floor;
    floor.pid = startFloor(reply, floor.port);

    printf("morva-bench: morva pid %d port %d", morva.pid, morva.port);
    if (opt.attachPort == 0)
        printf(" (%s, working directory %s, console to %s)", opt.morva.c_str(),
               opt.workdir.c_str(), consolePath.c_str());
    printf("\nfloor pid %d port %d; %ld exchanges per measurement in %d slices, %d concurrent "
           "clients, %d rounds\n",
           floor.pid, floor.port, opt.exchanges, opt.slices, opt.clients, opt.rounds);
    printf("request GET /%s HTTP/1.1, reply %zu bytes\nload average before: %s\n",
           opt.request.c_str(), reply.size(), loadAverage().c_str());

    // 100000 exchanges or memory requests need 800000 bytes for the latencies; more memory
    // requests do not enlarge the room but are taken in chunks.
    mapShared(std::max(opt.exchanges, std::min(opt.memoryRequests, 100000L)));
    ExchangeCtx morvaCtx{morvaAddr, requestText(opt.request), kSuccessHead};
    ExchangeCtx floorCtx{loopback(floor.port), requestText(opt.request), reply};

    long failures = 0;
    // Comes before the other load because the peak size does not fall again and would already hold
    // what the other phases caused.
    if (opt.memoryMode && morva.pid > 0) failures += memoryPhase(opt, morvaCtx, morva.pid);

    BlockCtx blockCtx;
    RawBlockCtx rawBlockCtx{};
    if (opt.blockMode) initialiseBlock(opt, morvaAddr, morva.port, blockCtx, rawBlockCtx);

    // Warm both servers and the client path up before the first figure.
    runLoad(1, std::min(500L, capacity), exchangeWork, &floorCtx, 0, false);
    runLoad(1, std::min(500L, capacity), exchangeWork, &morvaCtx, 0, false);

    Side floorX{exchangeWork, &floorCtx, opt.exchanges, floor.pid, false};
    Side morvaX{exchangeWork, &morvaCtx, opt.exchanges, morva.pid, false};
    // An update is two exchanges, so half the count makes about as many connections; a single
    // exchange still gives one update.
    long updates = std::max(1L, opt.exchanges / 2);
    std::vector<Comparison> comparisons;
    if (opt.exchangeMode) {
        comparisons.push_back({"1 client", "x", 1, true, ">= 0.95", morvaX, {}, {}, {}});
        comparisons.push_back({std::to_string(opt.clients) + " clients", "x", opt.clients, true,
                               ">= 0.9", morvaX, {}, {}, {}});
    }
    if (opt.blockMode) {
        comparisons.push_back(
            {"block output update (comedi_data_read + comedi_to_phys via libquesta)", "update", 1,
             false, "<= 2.3", {blockUpdateWork, &blockCtx, updates, morva.pid, true}, {}, {}, {}});
        comparisons.push_back({"the same update by the benchmark's own client", "update", 1,
                               false, nullptr,
                               {rawBlockUpdateWork, &rawBlockCtx, updates, morva.pid, false}, {}, {}, {}});
    }
    // A morva started here runs with a read timeout of 3600, which keeps the silent connections
    // open.
    if (opt.idleMode && opt.attachPort == 0) {
        // Against morva itself: one client with and without silent connections held open.
        Side withIdle = morvaX;
        withIdle.idleTo = &morvaAddr;
        withIdle.idleCount = opt.idle;
        Comparison c{"1 client, " + std::to_string(opt.idle) + " idle connections held open",
                     "x", 1, true, ">= 0.9", withIdle, {}, {}, {}};
        // The base is the same morva without the idle connections, so the ratio shows what they
        // cost. The pointer leads to a local of main that outlives the comparisons.
        c.base = &morvaX;
        c.baseName = "none";
        comparisons.push_back(c);
    }
    // A second morva with the HTTP port on, with and without the live page's load.
    Server httpMorva;
    int httpPort = 0;
    // Declared outside the block below because the comparison keeps pointers to httpCtx and httpX
    // until the rounds are over.
    ExchangeCtx httpCtx{};
    Side httpX{};
    if (opt.pageMode && opt.attachPort == 0) {
        // A directory of its own keeps this server's console and error files apart from those of
        // the first morva.
        std::string dir = opt.workdir + "/http";
        mkdir(dir.c_str(), 0755);
        httpPort = freePort();
        httpMorva.pid = startMorva(opt, dir, dir + "/console.txt",
                                   {"--http-port", std::to_string(httpPort)});
        // This morva listens on two ports; leaving out the HTTP one finds the port of the exchange
        // protocol.
        httpMorva.port = waitForPort(httpMorva.pid, httpPort);
        sockaddr_in httpAddr = loopback(httpMorva.port);
        mustSucceed(httpAddr, "comedi_open/0/");
        httpCtx = {httpAddr, requestText(opt.request), kSuccessHead};
        httpX = {exchangeWork, &httpCtx, opt.exchanges, httpMorva.pid, false};
        Side withPage = httpX;
        withPage.pageOn = httpPort;
        Comparison c{"1 client, live page open (4 inputs streamed at 100/s)", "x", 1, true,
                     ">= 0.9", withPage, {}, {}, {}};
        c.base = &httpX;
        c.baseName = "closed";
        comparisons.push_back(c);
    }

    // The rounds are the outer loop, so each comparison is spread over the whole run and a slow
    // minute does not fall on one alone.
    for (int round = 0; round < opt.rounds && !comparisons.empty(); ++round) {
        printf("round %d\n", round + 1);
        for (Comparison &c : comparisons) c.measure(round, opt.slices, floorX);
        fflush(stdout);
    }
    if (!comparisons.empty()) printf("medians over %d rounds\n", opt.rounds);
    for (const Comparison &c : comparisons) {
        c.summarise();
        failures += c.failures();
    }
    if (opt.sessionMode)
        failures += sessionPhase(opt, morvaAddr, morva.port, opt.attachPort == 0 ? consolePath : "");
    if (opt.acquireMode) failures += acquirePhase(opt.morva, opt.quick);
    printf("load average after: %s\n", loadAverage().c_str());
    if (morva.pid > 0) settle();
    if (morva.pid > 0)
        printf("morva at the end: VmHWM %ld kB, %zu descriptors\n", statusKb(morva.pid, "VmHWM"),
               openDescriptors(morva.pid).size());

    // Stopped before stopServers, which may remove the working directory that contains this
    // server's files.
    if (httpMorva.pid > 0) {
        kill(httpMorva.pid, SIGTERM);
        waitpid(httpMorva.pid, nullptr, 0);
    }
    stopServers(opt, morva, floor);
    // The number adds up whatever the phases counted: exchanges, block updates and session steps.
    if (failures) {
        fprintf(stderr, "morva-bench: %ld exchanges failed\n", failures);
        return 1;
    }
    return 0;
}
