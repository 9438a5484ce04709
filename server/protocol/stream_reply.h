// The head of a reply whose message is a stream (an acquisition's records): written by the
// stream itself after it, on the connection that the request leaves open.
#pragma once

#include <string>

#include "request.h"

// The head and status token "0\n\n" in the request's form: "HTTP/1.0 200 OK\n\n" for a plain
// request, an HTTP/1.1 head with "Connection: close" for the others. A pipeline's replies held
// so far are sent first; the OUT record holds the head and `summary` in place of the stream.
std::string streamReplyHead(Request &rq, const std::string &summary);
