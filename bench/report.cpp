// The report: how figures are printed, and the lines that open and close a run.
#include "report.h"

#include <algorithm>
#include <cstdio>

#include "basics.h"
#include "proc_probes.h"

namespace bench {

// Works on its own copy, so sorting leaves the caller's order alone. An even count averages the
// middle two: {4, 1, 3, 2} gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string us(double ns) {
    char text[32];
    // The same test picks format and divisor, which must agree: 1,500 prints as 1.5us, 1,500,000
    // as 1.50ms.
    snprintf(text, sizeof text, ns >= 1e6 ? "%.2fms" : "%.1fus", ns >= 1e6 ? ns / 1e6 : ns / 1e3);
    return text;
}

void printResult(const char *who, const Result &r, const char *unit) {
    printf("    %-6s %8.0f %s/s  p50 %-8s p99 %-8s max %-8s", who, r.perSecond(), unit,
           us(r.p50).c_str(), us(r.p99).c_str(), us(r.max).c_str());
    // A negative serverCpuNs leaves this figure out of the line.
    if (r.serverCpuNs >= 0) printf("  server cpu %s/%s", us(r.serverCpuNs / r.count).c_str(), unit);
    printf("  clients cpu %s/%s  others %.0f%%", us(r.clientCpuNs / r.count).c_str(), unit,
           r.wallNs > 0 ? std::max(0.0, 100.0 * r.othersNs / r.wallNs) : 0.0);
    if (r.errors) printf("  FAILED %ld", r.errors);
    printf("\n");
}

void printRunHeader(const Run &run) {
    const Options &opt = run.opt;
    printf("morva-bench: morva pid %d port %d", run.morva.pid, run.morva.port);
    // Uses the run's own copy of the options, where startRun has filled in a working directory it
    // made.
    if (opt.attachPort == 0)
        printf(" (%s, working directory %s, console to %s)", opt.morva.c_str(), opt.workdir.c_str(),
               run.consolePath.c_str());
    printf(
        "\nfloor pid %d port %d; %ld exchanges per measurement in %d slices, %d concurrent "
        "clients, %d rounds\n",
        run.floor.pid, run.floor.port, opt.exchanges, opt.slices, opt.clients, opt.rounds);
    printf("request GET /%s HTTP/1.1, reply %zu bytes\nload average before: %s\n",
           opt.request.c_str(), run.reply.size(), loadAverage().c_str());
}

void printRunEnd(const Run &run) {
    pid_t pid = run.morva.pid;
    printf("load average after: %s\n", loadAverage().c_str());
    // Without a process id there is no /proc entry to read.
    if (pid <= 0) return;
    settle();
    // Must run before stopRun ends the process; with its /proc entry gone this would print -1 kB
    // and 0 descriptors.
    printf("morva at the end: VmHWM %ld kB, %zu descriptors\n", statusKb(pid, "VmHWM"),
           openDescriptors(pid).size());
}

}  // namespace bench
