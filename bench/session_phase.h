// The session phase: the block family's steps through the client library's sessions, against
// the specified block's update and the bare round trip on an open connection.
#pragma once

#include <netinet/in.h>

#include <string>

#include "options.h"

namespace bench {

// Measured against morva at `morvaAddr` (`morvaPort`) and a floor answering in session mode; the
// connections morva accepts during a session are counted from its console when `consolePath`
// names it. Returns the failed steps.
long sessionPhase(const Options &opt, const sockaddr_in &morvaAddr, int morvaPort,
                  const std::string &consolePath);

}  // namespace bench
