// What is wrong with a host text that no connection could be made to: a text the client library
// cannot take apart, or a name that does not resolve. The client library's session says only
// "no connection to HOST" for both.
#pragma once

#include <cstddef>

namespace morvablk {

// True, with the reason in why (size bytes), when host is not host, host:port, [address],
// [address]:port or a bare IPv6 address, when its port is not a number from 1 to 65535, or when
// its name does not resolve; false when the host text is usable (a failure lies elsewhere).
bool hostTextProblem(const char *host, char *why, size_t size);

}  // namespace morvablk
