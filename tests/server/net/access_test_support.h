// Helpers of the access tests: clients with a chosen source and destination on loopback, the
// outcome of one exchange as the server saw it, and a way to run the binary for its exit status.
#pragma once

#include <string>
#include <vector>

#include "morva_server.h"

namespace accesstest {

// True when the IPv6 loopback address ::1 can be bound on this host.
bool haveIPv6Loopback();
inline const char kNoIPv6[] =
    "the IPv6 loopback address ::1 is not configured on this host (see ip -6 addr); IPv6 cases "
    "skipped";

// Connects from source (an address to bind, or "" for any) to destination:port; -1 when the
// connection is refused.
int connectFrom(const std::string &source, const std::string &destination, int port);

// What happened to one request sent from source to destination.
enum class Outcome { Served, Denied, Refused };
const char *outcomeName(Outcome o);

struct Exchange {
    int connectResult = 0;  // -1: refused
    std::string reply;
};
Exchange exchangeFrom(const std::string &source, const std::string &destination, int port,
                      const std::string &request);

// Runs morva with args in dir until it exits (at most 5 s, else it is killed and the status is
// -1); its exit status with standard output and error. memoryLimitMb bounds its address space.
struct RunResult {
    int status = -1;
    std::string out, err;
};
RunResult runMorva(const std::string &dir, const std::vector<std::string> &args,
                   long memoryLimitMb = 0);

}  // namespace accesstest
