// Running test code in a forked child, to see what it prints and how its process ends.
#pragma once

#include <functional>
#include <string>

namespace morvatest {

struct ChildResult {
    int exitStatus;      // exit status, or 128 + signal
    std::string out;     // standard output
    std::string err;     // standard error
    std::string result;  // what the body returned
};

// Runs body in a forked child with standard output and standard error captured; the child is
// killed after timeoutSec seconds.
ChildResult runInChild(const std::function<std::string()> &body, int timeoutSec = 20);

}  // namespace morvatest
