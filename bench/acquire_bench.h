// morva-bench's acquisition phase (--only acquire): a simulated board's timed acquisition read by
// the benchmark's C client, the server's CPU meanwhile, the delay from a sample's time to its
// arrival, and the spacing of the HTTP port's live stream.
#pragma once

#include <string>

// Starts its own `morva --simulate` (with an HTTP port), prints the figures and their targets;
// the number of failed measurements. quick: short runs that only prove the phase works.
long acquirePhase(const std::string &morva, bool quick);
