// The benchmark's basics: the clock, a file's text, and leaving on an error.
#include "basics.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

// The working directory the benchmark made for its morva; empty when it made none.
std::string ownWorkdir;

}  // namespace

long long nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void settle() {
    usleep(100000);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string makeOwnWorkdir() {
    char tmpl[] = "/tmp/morva-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    ownWorkdir = tmpl;
    return ownWorkdir;
}

bool hasOwnWorkdir() {
    return !ownWorkdir.empty();
}

void removeOwnWorkdir() {
    if (ownWorkdir.empty()) return;
    std::string cmd = "rm -rf '" + ownWorkdir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "morva-bench: could not remove %s\n", ownWorkdir.c_str());
    ownWorkdir.clear();
}

// The servers end with the benchmark (they are started with PR_SET_PDEATHSIG).
void die(const std::string &what) {
    fflush(stdout);
    fprintf(stderr, "morva-bench: %s\n", what.c_str());
    removeOwnWorkdir();
    exit(1);
}

}  // namespace bench
