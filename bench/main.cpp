// morva-bench: morva's exchange rate and latency measured side by side with a minimal floor
// server, the block's output update, and the server's memory and descriptors.
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "acquire_bench.h"
#include "attacks.h"
#include "comparison_phase.h"
#include "http_tools_phase.h"
#include "load.h"
#include "memory_phase.h"
#include "options.h"
#include "report.h"
#include "run.h"
#include "session_phase.h"

// Turns the options into a Run, then lets the chosen phases measure with the servers and addresses
// it holds, adding up the failures they return; one failure makes the exit status 1. mapShared
// comes before the first phase because runLoad cuts its total to the mapped room, which is 0 until
// then.
int main(int argc, char **argv) {
    using namespace bench;
    signal(SIGPIPE, SIG_IGN);
    Run run = startRun(parseOptions(argc, argv));
    const Options &opt = run.opt;
    printRunHeader(run);
    // With 10000 exchanges and 250000 memory requests there is room for 100000 latencies, and
    // exchangeMany splits the rest into several measurements.
    mapShared(std::max(opt.exchanges, std::min(opt.memoryRequests, 100000L)));
    long failures = 0;
    if (opt.memoryMode && run.morva.pid > 0)
        failures += memoryPhase(opt, run.morvaCtx, run.morva.pid);
    failures += comparisonPhase(run);
    if (opt.sessionMode)
        failures += sessionPhase(opt, run.morvaAddr, run.morva.port, run.consolePath);
    if (opt.httpMode) failures += httpToolsPhase(opt, run.morvaAddr, run.morva.port);
    if (opt.acquireMode) failures += acquirePhase(opt.morva, opt.quick);
    if (opt.attackMode && opt.attachPort == 0)
        failures += attackPhase(opt.morva, opt.workdir, opt.attackSeconds);
    printRunEnd(run);
    stopRun(run);
    if (failures) {
        fprintf(stderr, "morva-bench: %ld exchanges failed\n", failures);
        return 1;
    }
    return 0;
}
