// The reply to a request that cannot be served as sent: "400 Bad Request", then the connection's
// end.
#pragma once

// Sends, after the replies held for sock, "HTTP/1.1 400 Bad Request" with Content-Type,
// Content-Length and "Connection: close", whose body is the failure token "1\n\n" and message
// (as the body of a session's reply); shuts the sending side of sock down and writes the OUT
// record. The bytes written, or -1 with errno.
int sendBadRequest(int sock, const char *message);
