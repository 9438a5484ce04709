// A comparison: morva (or an update) against the floor, measured side by side in every round.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "load.h"

namespace bench {

// What one side of a comparison runs: its work, how many units, against which server.
struct Side {
    Work work;
    const void *ctx;
    long count;
    pid_t server;
    bool quiet;                           // its console lines go to /dev/null
    const sockaddr_in *idleTo = nullptr;  // holds idleCount silent connections there meanwhile
    int idleCount = 0;
    int pageOn = 0;  // an HTTP port on which the live page's load runs meanwhile
};

// One line of the report: morva (or an update) against the floor, once per round.
struct Comparison {
    // `base`: what morva is measured against, called `baseName`; nullptr: the floor.
    Comparison(std::string label, const char *unit, int clients, bool byRate, const char *target,
               const Side &morva, const Side *base = nullptr, const char *baseName = "floor");

    std::string label;
    const char *unit;  // what morva's side counts: "x" (exchange) or "update"
    int clients;
    bool byRate;         // ratio of rates (exchange mode) or of mean times (block updates)
    const char *target;  // printed beside the median; nullptr: none
    Side morva;
    const Side *base;
    const char *baseName;
    std::vector<double> ratios;
    std::vector<Result> floors, morvas;

    // One round's measurement, printed as it is taken.
    void measure(int round, int slices, const Side &floorSide);
    // The medians over the rounds.
    void summarise() const;
    long failures() const;
};

}  // namespace bench
