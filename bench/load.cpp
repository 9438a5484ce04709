// Load: client processes that each time their own units of work against a server.
#include "load.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "basics.h"
#include "children.h"
#include "proc_probes.h"

namespace bench {

namespace {

// Shared with the client processes: their start and end times and failures, and after them in
// the same mapping the latency of every unit of work.
struct Shared {
    long long start[64];
    long long end[64];
    long errors[64];
};

Shared *shared = nullptr;
long long *sharedLatencies = nullptr;
long capacity = 0;  // latencies there is room for

// Processor time of the server and of all tasks at one moment.
struct CpuMark {
    long long server;
    long long busy;
};

CpuMark cpuMark(pid_t server) {
    return {cpuNs(server), tasksBusyNs()};
}

void runClient(int slot, long first, long count, Work work, const void *ctx, int go) {
    char token;
    if (read(go, &token, 1) < 0) _exit(1);  // returns 0 once the parent closes its end
    long errors = 0;
    shared->start[slot] = nowNs();
    for (long i = 0; i < count; ++i) {
        long long t0 = nowNs();
        if (!work(ctx)) ++errors;
        sharedLatencies[first + i] = nowNs() - t0;
    }
    shared->end[slot] = nowNs();
    shared->errors[slot] = errors;
}

// The client's console lines are not what is timed.
void silenceStdout() {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

// Client processes that wait for the parent to close its end of the pipe `go`, then run.
std::vector<pid_t> startClients(int clients, long total, Work work, const void *ctx, bool quiet,
                                const int go[2]) {
    std::vector<pid_t> pids;
    long first = 0;
    for (int c = 0; c < clients; ++c) {
        long count = total / clients + (c < total % clients ? 1 : 0);
        pid_t pid = forkChild();
        if (pid == 0) {
            close(go[1]);
            if (quiet) silenceStdout();
            runClient(c, first, count, work, ctx, go[0]);
            fflush(stdout);
            _exit(0);
        }
        pids.push_back(pid);
        first += count;
    }
    return pids;
}

// The processor time the clients used; the end of the run when one of them failed.
long long reapClients(const std::vector<pid_t> &pids) {
    long long clientCpu = 0;
    for (pid_t pid : pids) {
        int status = 0;
        struct rusage usage {};
        wait4(pid, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a client process failed");
        clientCpu += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
    }
    return clientCpu;
}

Result gatherResult(int clients, long total, pid_t server, CpuMark before, CpuMark after,
                    long long clientCpu) {
    Result r;
    r.count = total;
    long long start = shared->start[0], end = shared->end[0];
    for (int c = 0; c < clients; ++c) {
        start = std::min(start, shared->start[c]);
        end = std::max(end, shared->end[c]);
        r.errors += shared->errors[c];
    }
    long long serverCpu = after.server - before.server;
    r.wallNs = static_cast<double>(end - start);
    r.serverCpuNs = server > 0 ? static_cast<double>(serverCpu) : -1;
    r.clientCpuNs = static_cast<double>(clientCpu);
    // What the processors ran besides this measurement's server and clients: other users' work.
    r.othersNs =
        static_cast<double>(after.busy - before.busy - clientCpu - (server > 0 ? serverCpu : 0));
    r.latencies.assign(sharedLatencies, sharedLatencies + total);
    return r;
}

}  // namespace

void Result::add(const Result &slice) {
    count += slice.count;
    errors += slice.errors;
    wallNs += slice.wallNs;
    serverCpuNs += slice.serverCpuNs;
    clientCpuNs += slice.clientCpuNs;
    othersNs += slice.othersNs;
    latencies.insert(latencies.end(), slice.latencies.begin(), slice.latencies.end());
}

void Result::computePercentiles() {
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    size_t n = latencies.size();
    p50 = static_cast<double>(latencies[n / 2]);
    p99 = static_cast<double>(latencies[std::min(n - 1, n * 99 / 100)]);
    max = static_cast<double>(latencies.back());
    latencies.clear();
    latencies.shrink_to_fit();
}

void mapShared(long entries) {
    capacity = entries;
    size_t size = sizeof(Shared) + sizeof(long long) * static_cast<size_t>(entries);
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) die("mmap failed");
    shared = static_cast<Shared *>(p);
    sharedLatencies = reinterpret_cast<long long *>(shared + 1);
}

long loadCapacity() {
    return capacity;
}

Result runLoad(int clients, long total, Work work, const void *ctx, pid_t server,
               bool quietClients) {
    if (total > capacity) total = capacity;
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) die("pipe failed");
    std::vector<pid_t> pids = startClients(clients, total, work, ctx, quietClients, go);
    close(go[0]);
    usleep(20000);  // let every client reach the barrier
    CpuMark before = cpuMark(server);
    close(go[1]);
    long long clientCpu = reapClients(pids);
    CpuMark after = cpuMark(server);
    return gatherResult(clients, total, server, before, after, clientCpu);
}

}  // namespace bench
