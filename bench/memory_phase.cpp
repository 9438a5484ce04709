// The memory phase: morva's peak resident size and descriptors as requests go by.
#include "memory_phase.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "basics.h"
#include "load.h"
#include "proc_probes.h"

namespace bench {

namespace {

// The process's memory and descriptors, once it is back in accept.
struct Snapshot {
    long hwm, rss;
    std::vector<std::string> fds;
};

Snapshot snapshot(pid_t pid) {
    settle();
    Snapshot s;
    s.hwm = statusKb(pid, "VmHWM");
    s.fds = openDescriptors(pid);
    s.rss = statusKb(pid, "VmRSS");
    return s;
}

void printSnapshot(const Snapshot &s) {
    printf("VmHWM %ld kB, VmRSS %ld kB, %zu descriptors", s.hwm, s.rss, s.fds.size());
}

// `count` exchanges from one client, as many measurements as the shared room needs; returns the
// failed ones.
long exchangeMany(const ExchangeCtx &ctx, pid_t pid, long count) {
    long errors = 0;
    for (long done = 0; done < count;) {
        long chunk = std::min(count - done, loadCapacity());
        errors += runLoad(1, chunk, exchangeWork, &ctx, pid, false).errors;
        done += chunk;
    }
    return errors;
}

}  // namespace

long memoryPhase(const Options &opt, const ExchangeCtx &ctx, pid_t pid) {
    long firstMark = std::min(1000L, opt.memoryRequests / 2);
    Snapshot start = snapshot(pid);
    printf("memory (pid %d): at start ", pid);
    printSnapshot(start);
    printf("\n");
    long errors = runLoad(1, firstMark, exchangeWork, &ctx, pid, false).errors;
    Snapshot first = snapshot(pid);
    printf("  after %ld requests: ", firstMark);
    printSnapshot(first);
    printf("\n");
    errors += exchangeMany(ctx, pid, opt.memoryRequests - firstMark);
    Snapshot last = snapshot(pid);
    printf("  after %ld requests: ", opt.memoryRequests);
    printSnapshot(last);
    if (errors) printf("  FAILED %ld", errors);
    printf("\n  peak growth %+ld kB, descriptor growth %+ld\n", last.hwm - first.hwm,
           static_cast<long>(last.fds.size()) - static_cast<long>(first.fds.size()));
    for (const std::string &fd : last.fds) printf("    fd %s\n", fd.c_str());
    return errors;
}

}  // namespace bench
