// A protocol client's connection as the serving loop keeps it: it owns the client's socket from
// accept until the connection ends, across every request of a session.
#pragma once

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "acquire_stream.h"
#include "fd.h"
#include "protocol.h"
#include "reader.h"

struct Connection {
    Fd fd;  // the client's socket, closed when the connection record goes
    char address[INET6_ADDRSTRLEN] = {};
    char buffer[kRequestBufferSize];
    char *params[kParamCount] = {};
    RequestReader reader;
    bool watched = false;  // registered with epoll
    bool listed = false;   // in the loop's list of connections being read
    // A session: the connection asked for one with its first request and got it; it stays open
    // across requests (until the client ends it, a request without keep-alive, or idleness).
    bool session = false;
    // The request being read or run carries a header block: it is answered in the HTTP form.
    bool http = false;
    bool keepAlive = false;  // the request being read or run asks for the session to go on
    bool headTooLong = false;  // its header block does not end within kHeaderBlockSize bytes
    std::string early;       // bytes of the session's next requests, read with this one
    // The session's replies are owed (its client reads more slowly than it sends): its next
    // request waits until they have left, or the connection ends at sendDeadlineMs.
    bool sending = false;
    std::int64_t sendDeadlineMs = 0;
    // An acquisition's stream: the connection's events go to it until it is over.
    std::unique_ptr<AcquisitionStream> stream;
};
