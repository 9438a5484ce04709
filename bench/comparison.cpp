// A comparison: morva (or an update) against the floor, measured side by side in every round.
#include "comparison.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "background.h"
#include "children.h"
#include "report.h"

namespace bench {

namespace {

// One slice of one side: `count` units of its work, with its load beside them meanwhile.
Result measureSlice(const Side &side, long count, int clients) {
    std::vector<int> idle;
    if (side.idleTo != nullptr) {
        idle = holdIdle(*side.idleTo, side.idleCount);
        usleep(20000);  // accepted and waited on before the clients start
    }
    pid_t page = side.pageOn != 0 ? startPageLoad(side.pageOn) : 0;
    if (page != 0) usleep(200000);  // the stream runs before the clients start
    Result r = runLoad(clients, count, side.work, side.ctx, side.server, side.quiet);
    releaseIdle(idle);
    if (page != 0) stopChild(page, SIGKILL);
    return r;
}

// Floor and morva measured in alternating slices (ABBA within a round, the other way round in
// the next), so that a burst of outside load falls on both alike.
void pair(int round, int slices, int clients, const Side &floorSide, const Side &morvaSide,
          Result &floorOut, Result &morvaOut) {
    floorOut = Result{};
    morvaOut = Result{};
    for (int slice = 0; slice < slices; ++slice) {
        bool floorFirst = (round + slice + slice / 2) % 2 == 0;
        for (int step = 0; step < 2; ++step) {
            const Side &side = (step == 0) == floorFirst ? floorSide : morvaSide;
            Result &out = &side == &floorSide ? floorOut : morvaOut;
            long count = side.count / slices + (slice < side.count % slices ? 1 : 0);
            if (count != 0) out.add(measureSlice(side, count, clients));
        }
    }
    floorOut.computePercentiles();
    morvaOut.computePercentiles();
}

double medianOf(const std::vector<Result> &v, double (*get)(const Result &)) {
    std::vector<double> x;
    for (const Result &r : v) x.push_back(get(r));
    return median(x);
}

void printMedians(const char *who, const std::vector<Result> &v, const char *unit) {
    auto rate = [](const Result &r) { return r.perSecond(); };
    auto mean = [](const Result &r) { return r.meanNs(); };
    auto p50 = [](const Result &r) { return r.p50; };
    auto cpu = [](const Result &r) { return r.serverCpuNs / r.count; };
    printf("    %s %.0f %s/s (%s each, p50 %s, server cpu %s/%s)\n", who, medianOf(v, rate), unit,
           us(medianOf(v, mean)).c_str(), us(medianOf(v, p50)).c_str(),
           us(medianOf(v, cpu)).c_str(), unit);
}

}  // namespace

Comparison::Comparison(std::string label_, const char *unit_, int clients_, bool byRate_,
                       const char *target_, const Side &morva_, const Side *base_,
                       const char *baseName_)
    : label(std::move(label_)),
      unit(unit_),
      clients(clients_),
      byRate(byRate_),
      target(target_),
      morva(morva_),
      base(base_),
      baseName(baseName_) {}

void Comparison::measure(int round, int slices, const Side &floorSide) {
    Result f, m;
    pair(round, slices, clients, base != nullptr ? *base : floorSide, morva, f, m);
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

void Comparison::summarise() const {
    printf("  %s:\n", label.c_str());
    printMedians(baseName, floors, "x");
    printMedians("morva", morvas, unit);
    printf("    %s%s %.3f", byRate ? "morva/" : "update/floor exchange", byRate ? baseName : "",
           median(ratios));
    if (target != nullptr) printf("  (target %s)", target);
    printf("\n");
}

long Comparison::failures() const {
    long n = 0;
    for (const auto *v : {&floors, &morvas})
        for (const Result &r : *v) n += r.errors;
    return n;
}

}  // namespace bench
