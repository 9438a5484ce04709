// The comparison phases: exchanges, block updates, the HTTP form, idle connections and the live
// page, each against its yardstick in alternating rounds.
#include "comparison_phase.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "comparison.h"
#include "exchange.h"
#include "http_form.h"
#include "load.h"
#include "morva_server.h"
#include "work.h"

namespace bench {

namespace {

// The sides the comparisons measure and the contexts of their work; the comparisons point into
// it, so it stays in place while they run.
struct Sides {
    Side floor{}, morva{}, http{};
    BlockCtx block;
    RawBlockCtx rawBlock{};
    ExchangeCtx httpCtx{};
    ExchangeCtx headerCtx{};  // the one-shot request with a header block
};

// Warms both servers and the client path up before the first figure.
void warmUp(const Run &run) {
    long count = std::min(500L, loadCapacity());
    runLoad(1, count, exchangeWork, &run.floorCtx, 0, false);
    runLoad(1, count, exchangeWork, &run.morvaCtx, 0, false);
}

void addExchanges(const Options &opt, const Sides &s, std::vector<Comparison> &list) {
    list.emplace_back("1 client", "x", 1, true, ">= 0.95", s.morva);
    list.emplace_back(std::to_string(opt.clients) + " clients", "x", opt.clients, true, ">= 0.9",
                      s.morva);
}

void addBlockUpdates(const Run &run, const Sides &s, std::vector<Comparison> &list) {
    long updates = std::max(1L, run.opt.exchanges / 2);
    list.emplace_back("block output update (comedi_data_read + comedi_to_phys via libquesta)",
                      "update", 1, false, "<= 2.3",
                      Side{blockUpdateWork, &s.block, updates, run.morva.pid, true});
    list.emplace_back("the same update by the benchmark's own client", "update", 1, false, nullptr,
                      Side{rawBlockUpdateWork, &s.rawBlock, updates, run.morva.pid, false});
}

// Against morva itself: one client's requests with a header block against its plain ones.
void addHeaderForm(const Run &run, Sides &s, std::vector<Comparison> &list) {
    s.headerCtx = headerFormCtx(run.morvaAddr, run.opt.request);
    list.push_back(headerFormComparison(s.morva, s.headerCtx));
}

// Against morva itself: one client with and without silent connections held open.
void addIdle(const Run &run, const Sides &s, std::vector<Comparison> &list) {
    Side withIdle = s.morva;
    withIdle.idleTo = &run.morvaAddr;
    withIdle.idleCount = run.opt.idle;
    list.emplace_back("1 client, " + std::to_string(run.opt.idle) + " idle connections held open",
                      "x", 1, true, ">= 0.9", withIdle, &s.morva, "none");
}

// A second morva in WORKDIR/http with the HTTP port on; returns that port.
int startHttpMorva(Run &run) {
    std::string dir = run.opt.workdir + "/http";
    mkdir(dir.c_str(), 0755);
    int httpPort = freePort();
    run.httpMorva.pid = startMorva(run.opt.morva, dir, dir + "/console.txt",
                                   {"--http-port", std::to_string(httpPort)});
    run.httpMorva.port = waitForPort(run.httpMorva.pid, httpPort);
    return httpPort;
}

// The second morva with and without the live page's load.
void addPage(Run &run, Sides &s, std::vector<Comparison> &list) {
    int httpPort = startHttpMorva(run);
    sockaddr_in httpAddr = loopback(run.httpMorva.port);
    mustSucceed(httpAddr, "comedi_open/0/");
    s.httpCtx = {httpAddr, requestText(run.opt.request), kSuccessHead};
    s.http = {exchangeWork, &s.httpCtx, run.opt.exchanges, run.httpMorva.pid, false};
    Side withPage = s.http;
    withPage.pageOn = httpPort;
    list.emplace_back("1 client, live page open (4 inputs streamed at 100/s)", "x", 1, true,
                      ">= 0.9", withPage, &s.http, "closed");
}

std::vector<Comparison> comparisons(Run &run, Sides &s) {
    const Options &opt = run.opt;
    std::vector<Comparison> list;
    if (opt.exchangeMode) addExchanges(opt, s, list);
    if (opt.blockMode) addBlockUpdates(run, s, list);
    if (opt.httpMode) addHeaderForm(run, s, list);
    if (opt.idleMode && opt.attachPort == 0) addIdle(run, s, list);
    if (opt.pageMode && opt.attachPort == 0) addPage(run, s, list);
    return list;
}

// Every round, then the medians; returns the failed units of work.
long measureRounds(std::vector<Comparison> &list, const Options &opt, const Side &floor) {
    for (int round = 0; round < opt.rounds && !list.empty(); ++round) {
        printf("round %d\n", round + 1);
        for (Comparison &c : list) c.measure(round, opt.slices, floor);
        fflush(stdout);
    }
    if (!list.empty()) printf("medians over %d rounds\n", opt.rounds);
    long failures = 0;
    for (const Comparison &c : list) {
        c.summarise();
        failures += c.failures();
    }
    return failures;
}

}  // namespace

long comparisonPhase(Run &run) {
    const Options &opt = run.opt;
    Sides s;
    if (opt.blockMode)
        initialiseBlock(opt.block, run.morvaAddr, run.morva.port, s.block, s.rawBlock);
    warmUp(run);
    s.floor = {exchangeWork, &run.floorCtx, opt.exchanges, run.floor.pid, false};
    s.morva = {exchangeWork, &run.morvaCtx, opt.exchanges, run.morva.pid, false};
    std::vector<Comparison> list = comparisons(run, s);
    return measureRounds(list, opt, s.floor);
}

}  // namespace bench
