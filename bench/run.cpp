// One run of the benchmark: the morva under test (started or attached) and the floor beside it.
#include "run.h"

#include <signal.h>

#include <cstdio>

#include "basics.h"
#include "exchange.h"
#include "floor.h"
#include "morva_server.h"

namespace bench {

namespace {

Server startOwnMorva(Options &opt, std::string &consolePath) {
    if (opt.workdir.empty()) opt.workdir = makeOwnWorkdir();
    consolePath = opt.console.empty() ? opt.workdir + "/console.txt" : opt.console;
    Server morva;
    morva.pid = startMorva(opt.morva, opt.workdir, consolePath);
    morva.port = waitForPort(morva.pid);
    return morva;
}

}  // namespace

Run startRun(const Options &opt) {
    Run run;
    run.opt = opt;
    if (opt.attachPort != 0)
        run.morva = {opt.attachPid, opt.attachPort};
    else
        run.morva = startOwnMorva(run.opt, run.consolePath);
    run.morvaAddr = loopback(run.morva.port);
    // The device is opened once; the default request then reads channel 0.
    mustSucceed(run.morvaAddr, "comedi_open/0/");
    run.reply = mustSucceed(run.morvaAddr, opt.request);
    run.floor = startFloor(run.reply);
    run.morvaCtx = {run.morvaAddr, requestText(opt.request), kSuccessHead};
    run.floorCtx = {loopback(run.floor.port), requestText(opt.request), run.reply};
    return run;
}

void stopRun(const Run &run) {
    if (run.httpMorva.pid > 0) stopChild(run.httpMorva.pid, SIGTERM);
    stopChild(run.floor.pid, SIGKILL);
    if (run.opt.attachPort != 0) return;
    stopChild(run.morva.pid, SIGTERM);
    if (run.opt.keep || !hasOwnWorkdir())
        printf("working directory kept: %s\n", run.opt.workdir.c_str());
    else
        removeOwnWorkdir();
}

}  // namespace bench
