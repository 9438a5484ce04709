// Reply writer: header, status token and message in one write, the OUT record, and the end of the
// connection's sending side.
#pragma once

#include <cstddef>

// Header of every plain reply: "HTTP/1.0 200 OK\n\n".
extern const char *const htmlHeader;

// Writes the plain reply to sock and shuts its sending side down (the connection's owner closes
// it); the number of bytes written, or -1 with errno set by the failed write. Ends the server
// with 13 before writing when the traffic log cannot be opened.
int sendPlainReply(const char *onStatus, const char *msg, int sock, int size);

// sendPlainReply, then closes sock: for a caller that hands the connection over with its reply.
int sendMsg(const char *onStatus, const char *msg, int sock, int size);

// The reply to a request with a header block: HTTP/1.1 with code (http_reply.h) and the body's
// length; the connection stays open when keepOpen (else its sending side is shut down as above).
// The body is the status token (none when onStatus is null) and msgLen bytes of msg. The number
// of bytes written (on a kept connection, what its socket did not take is owed: see below), or -1
// with errno when the reply could not be written whole (the connection must then be closed). more: the client has already sent the next request, so this reply is
// held to leave in one write with the next one's.
int sendHttpMsg(int code, const char *onStatus, const char *msg, size_t msgLen, int sock,
                bool keepOpen, bool more);

// sendHttpMsg with the code of the status token: 200 for status 0, 422 for status 1; the body
// is the status token and the message, as in a plain reply.
int sendSessionMsg(const char *onStatus, const char *msg, int sock, bool keepOpen, bool more);

// Sends the replies held for sock (before the connection is ended another way). Also done for
// every socket when the server exits.
void sendHeldReplies(int sock);

// A session's replies that its socket did not take whole are owed: the session's next request
// waits until they have gone. repliesOwed says whether some are; sendOwedReplies sends what the
// socket takes now: 1 when nothing is owed any more, 0 when some still is, -1 on a failed send.
bool repliesOwed(int sock);
int sendOwedReplies(int sock);
// Forgets whatever is held or owed for sock, whose connection is gone.
void dropHeldReplies(int sock);
