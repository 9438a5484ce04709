// One run of the benchmark: the morva under test (started or attached) and the floor beside it.
#pragma once

#include <netinet/in.h>

#include <string>

#include "children.h"
#include "options.h"
#include "work.h"

namespace bench {

struct Run {
    Options opt;              // with the working directory the run made, if it made one
    std::string consolePath;  // the started morva's console; empty when attached
    Server morva, floor;
    Server httpMorva;  // the second morva, with the HTTP port on, of the page comparison
    sockaddr_in morvaAddr{};
    std::string reply;  // morva's reply to the request, which the floor gives back
    ExchangeCtx morvaCtx{}, floorCtx{};
};

// The morva (with its device opened) and a floor that answers as it does.
Run startRun(const Options &opt);

// Stops what the run started and removes its working directory unless it is to be kept.
void stopRun(const Run &run);

}  // namespace bench
