// The monotonic clock the server measures every deadline and duration with.
#include "clock.h"

#include <time.h>

std::int64_t monotonicNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t monotonicMs() { return monotonicNs() / 1000000; }
