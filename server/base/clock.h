// The monotonic clock the server measures every deadline and duration with.
#pragma once

#include <cstdint>

// Milliseconds and nanoseconds of the monotonic clock.
std::int64_t monotonicMs();
std::int64_t monotonicNs();
