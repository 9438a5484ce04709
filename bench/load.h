// Load: client processes that each time their own units of work against a server.
#pragma once

#include <sys/types.h>

#include <vector>

namespace bench {

// One measurement, possibly gathered in several slices.
struct Result {
    long count = 0;
    long errors = 0;
    double wallNs = 0;
    double serverCpuNs = 0;
    double clientCpuNs = 0;
    double othersNs = 0;               // processor time of everything else while this ran
    double p50 = 0, p99 = 0, max = 0;  // ns
    std::vector<long long> latencies;
    double perSecond() const { return wallNs > 0 ? count / (wallNs / 1e9) : 0; }
    double meanNs() const { return count > 0 ? wallNs / count : 0; }

    void add(const Result &slice);
    // Sets p50, p99 and max from the latencies, which it then lets go.
    void computePercentiles();
};

// One unit of work of a client; false when it failed.
using Work = bool (*)(const void *ctx);

// Room shared with the client processes for the latencies of `entries` units of work.
void mapShared(long entries);

// How many units of work one measurement can time.
long loadCapacity();

// `total` units of `work` (at most loadCapacity()) shared among `clients` processes that start
// together; the CPU time of `server` (0: not known) is measured meanwhile. Quiet clients' console
// lines go to /dev/null.
Result runLoad(int clients, long total, Work work, const void *ctx, pid_t server,
               bool quietClients);

}  // namespace bench
