// The memory phase: morva's peak resident size and descriptors as requests go by.
#pragma once

#include <sys/types.h>

#include "options.h"
#include "work.h"

namespace bench {

// Peak resident size and descriptors after a first thousand requests and after all of them;
// returns the failed exchanges.
long memoryPhase(const Options &opt, const ExchangeCtx &ctx, pid_t pid);

}  // namespace bench
