// The benchmark's basics: the clock, a file's text, and leaving on an error.
#pragma once

#include <string>

namespace bench {

long long nowNs();

// The client sees the end of its reply before the server has closed the request's files: a
// snapshot waits until the server is back in accept.
void settle();

std::string slurp(const std::string &path);

// A fresh working directory under /tmp, which the benchmark removes on every way out.
std::string makeOwnWorkdir();
bool hasOwnWorkdir();
void removeOwnWorkdir();

[[noreturn]] void die(const std::string &what);

}  // namespace bench
