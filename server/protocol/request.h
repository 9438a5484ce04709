// One request as the operations see it (its connection, reply form and parameter list) and the
// one way they answer it: reply(), and the refusals built on it.
#pragma once

#include <cstdio>
#include <memory>

// How a request is answered: as the protocol has always answered (then the connection is shut
// down), or as a request of a session (HTTP/1.1 with a length; the connection stays open), or as
// the last request of a session (or one past the number of sessions: HTTP/1.1, then shut down).
enum class ReplyForm { Plain, Session, SessionEnd };

// Whether a request has ended, waits for a program that its operation started, or goes on as a
// stream that its operation left in `pending` for the serving loop.
enum class Outcome { Done, Waiting, Streaming };

// What a Waiting operation leaves running, owned by its request; the operation defines it.
struct PendingWork {
    virtual ~PendingWork() = default;
};

// One executed request. Its connection belongs to whoever handed the request over, who closes it
// once the request has ended; a reply only shuts it down.
struct Request {
    int sock = -1;
    ReplyForm form = ReplyForm::Plain;
    bool ended = false;    // the connection is shut down (a reply was written)
    bool replied = false;  // a whole reply was written and the session may go on
    char status = 0;       // '0' or '1' once a reply was sent
    bool moreFollows = false;  // a session's next request has arrived already
    char **par = nullptr;  // kParamCount entries; entries at and past count are null
    int count = 0;         // tokens of the request (3 to 10)
    const char *onSuccess = "0\n\n";
    const char *onFailure = "1\n\n";
    FILE *debug = nullptr;  // "debug.txt", emptied for this request
    bool canStream = false;  // the serving loop takes a stream over (Outcome::Streaming)
    std::unique_ptr<PendingWork> pending;
};

// The refusal of a device operation while no device is open.
extern const char kNoDeviceText[];

// Replies in the request's form on its connection; the bytes written, or -1 with errno.
int reply(Request &rq, const char *status, const char *text);

// The refusal kNoDeviceText.
void refuseNoDevice(Request &rq);

// True (after sending a failure reply that names the function and what it needs) when the
// request carries no parameter at position lastPos; the missing tokens are never read.
bool missingParams(Request &rq, int lastPos, const char *needs);
