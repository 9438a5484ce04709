// The HTTP tools phase: ab -k and wrk, one keep-alive connection each, against morva and against
// the floor in session mode.
#pragma once

#include <netinet/in.h>

#include "options.h"

namespace bench {

// Each tool against morva at `morvaAddr` (`morvaPort`) and against a floor answering with
// morva's own keep-alive reply, alternating, for the options' rounds; prints each round and the
// medians. Skipped, with a line saying so, when a tool is not installed. Returns the failed runs.
long httpToolsPhase(const Options &opt, const sockaddr_in &morvaAddr, int morvaPort);

}  // namespace bench
