// How a connection's request is answered: the reply form its header block chooses, the HTTP
// replies of requests that cannot be served, and the counts of refused and empty requests.
#pragma once

#include "connection.h"
#include "request.h"

// The form of the connection's next reply: a request with a header block in the HTTP form,
// keeping its connection while it asks to and fewer than --max-sessions sessions are open (past
// them it is answered, then closed); every request of a session too; any other as the protocol
// always answered. Opens the session (counting it in sessions) at its first request.
ReplyForm replyFormFor(Connection &c, int &sessions);

// Whether the session's next request has arrived already, so that this reply waits to leave with
// the next one's.
bool pipelineFollows(const Connection &c, ReplyForm form);

// Answers a request that cannot be served: nothing in the plain form; in the HTTP form code, with
// the failure token and text as the body. True when the session goes on (the reply was sent on a
// connection that stays open); the connection is to be closed otherwise.
bool refuseRequest(Connection &c, ReplyForm form, int code, const char *text);

// A request whose header block fills the whole buffer without its end (c.headTooLong): counted
// as refused, its console line, and 431 in the HTTP form; the connection is to be closed.
void refuseHeadTooLong(Connection &c);

// A request the tokeniser refused: counted, with its console line. A connection closed without a
// byte (a health check, a port probe) is counted as empty instead and prints nothing under
// --quiet; its log record stays.
void countRejected(const Connection &c, int tokensFound);

// A connection reset before its first byte: counted as empty; true when nothing is to be said
// about it (under --quiet).
bool emptyReset(const Connection &c);
