// Command executor: one accepted request, from its parameter list to the end of its connection.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "protocol.h"

struct SetupCommand;

// How a request is answered: as the protocol has always answered (then the connection closes),
// or as a request of a session (HTTP/1.1 with a length; the connection stays open), or as the
// last request of a session (or one past the number of sessions: HTTP/1.1, then closed).
enum class ReplyForm { Plain, Session, SessionEnd };

// One executed request. It owns its connection: a reply closes it (except in a session), and a
// request that ends without a reply has it closed by finishRequest.
struct Request {
    int sock = -1;
    ReplyForm form = ReplyForm::Plain;
    bool closed = false;   // the connection is closed (a reply was written)
    bool replied = false;  // a whole reply was written and the session may go on
    char status = 0;       // '0' or '1' once a reply was sent
    bool moreFollows = false;  // a session's next request has arrived already
    char **par = nullptr;  // kParamCount entries; entries at and past count are null
    int count = 0;         // tokens of the request (3 to 10)
    const char *onSuccess = "0\n\n";
    const char *onFailure = "1\n\n";
    FILE *debug = nullptr;  // "debug.txt", emptied for this request
    // The set-up commands' working buffers and reply text.
    char option[kBufferSize] = {};
    char driver[kBufferSize] = {};
    char model[kBufferSize] = {};
    char sendStatus[kBufferSize] = {};
    char arg[20] = {};  // device path
    // A set-up command's program while it runs.
    const SetupCommand *setup = nullptr;
    pid_t child = -1;
    bool killedAtDeadline = false;
    int startReport = -1;  // read end of the pipe on which the child reports a failed start
};

// Whether a request has ended or waits for the program of a set-up command.
enum class Outcome { Done, Waiting };

// Prepares rq for the request whose connection is sock and whose tokens are par (null past the
// count): the debug file is opened and emptied (the server ends with 13 when it cannot be).
// False, with errno, when the server has no descriptor left for it: the request cannot run.
bool beginRequest(Request &rq, int sock, char **par);

// Whether the server has a function of this name (known names are counted one by one).
bool knownFunction(const char *name);

// Selects the operation by the function name and runs it. Waiting: a program runs as rq.child;
// call childEnded once it has ended (or has been killed).
Outcome execute(Request &rq);

// Reaps ended children (and passes over any other child of the server); true with wstatus once
// the request's program has ended. With block, waits for it.
bool childFinished(Request &rq, int &wstatus, bool block);

// Ends the request's program and everything it started (its process group): the program ran
// for afterMs, past its deadline.
void killChild(Request &rq, int afterMs);

// Finishes a Waiting request after its program ended with wstatus.
void childEnded(Request &rq, int wstatus);

// Closes the connection if no reply did, and the debug file. True when the connection stays
// open for the session's next request.
bool finishRequest(Request &rq);

// The whole request at once, waiting for a set-up program if one runs: the executor as one call.
void execComedi(int newSockfd, char **par);

// Replies through sendMsg on the request's connection, which the reply closes, or through
// sendSessionMsg in a session; returns their result.
int reply(Request &rq, const char *status, const char *text);

// The refusal for a device operation while no device is open (through nullDev).
void refuseNoDevice(Request &rq);

// True (after sending a failure reply that names the function and what it needs) when the
// request carries no parameter at position lastPos; the missing tokens are never read.
bool missingParams(Request &rq, int lastPos, const char *needs);

// A request token as a reply text may quote it: control characters and backslashes escaped, so
// that a reply's message stays one line.
const char *quotedToken(const char *token, char *out, int size);

// Device operations (board layer).
void opOpen(Request &rq);
void opDataRead(Request &rq);
void opDataWrite(Request &rq);
void opGetMaxdata(Request &rq);
void opGetRange(Request &rq);
void opToPhys(Request &rq);
void opFromPhys(Request &rq);
void opDioRead(Request &rq);
void opDioWrite(Request &rq);
void opDioConfig(Request &rq);
void opGetNSubdevices(Request &rq);
void opDataReadPhys(Request &rq);
void opDataWritePhys(Request &rq);
void opBoardInfo(Request &rq);

// Set-up commands that run system programs: Waiting while the program runs.
Outcome opModprobe(Request &rq);
Outcome opConfig(Request &rq);
void setupChildEnded(Request &rq, int wstatus);

// Board selection at start-up (--simulate or comedilib).
void boardInit(bool simulate);
