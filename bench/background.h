// Load beside a measurement: silent connections held open, and the live page's stream.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <vector>

namespace bench {

// Connections that are opened and then say nothing, as idle clients would: each from a loopback
// address of its own (127.0.1.N), as from machines of their own, which the server's limit of
// connections per peer leaves alone.
std::vector<int> holdIdle(const sockaddr_in &addr, int count);
void releaseIdle(std::vector<int> &fds);

// What the live page costs the server: a stream of 4 inputs at 100 samples/s read as it comes,
// and the page's status refresh once a second. Runs in a child until killed.
pid_t startPageLoad(int httpPort);

}  // namespace bench
