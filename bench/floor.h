// The floor: the least a server of this protocol can do per connection, as a yardstick for morva.
#pragma once

#include <string>

#include "children.h"

namespace bench {

// Serves the listening socket for ever, answering every request with `reply`.
using Serve = void (*)(int listenFd, const std::string &reply);

// Single-threaded: accept, TCP_NODELAY, one read, one write of the reply, close.
[[noreturn]] void serveFloor(int listenFd, const std::string &reply);

// The floor in session mode: every complete request on any open connection gets `reply` at once.
[[noreturn]] void serveSessionFloor(int listenFd, const std::string &reply);

// A floor server in a child process, listening on a port of its own.
Server startFloor(const std::string &reply, Serve serve = serveFloor);

}  // namespace bench
