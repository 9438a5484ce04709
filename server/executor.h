// What the executor hands to every operation, and the operations it dispatches to.
#pragma once

#include <cstdio>

#include "morva.h"

struct Request {
    int sock = -1;
    char **par = nullptr;  // kParamCount entries; entries at and past count are null
    int count = 0;         // tokens of the request (3 to 10)
    const char *onSuccess = "0\n\n";
    const char *onFailure = "1\n\n";
    FILE *debug = nullptr;  // "debug.txt", truncated for this request
    char *option = nullptr;  // three working buffers of kBufferSize bytes for the set-up commands
    char *driver = nullptr;
    char *model = nullptr;
    char *sendStatus = nullptr;  // kBufferSize bytes for the set-up commands' reply texts
    char arg[20] = {};           // device path
};

// Sends a reply through sendMsg on the request's connection; returns sendMsg's result.
int reply(Request &rq, const char *status, const char *text);

// True (after sending a failure reply that names the function and what it needs) when the
// request carries no parameter at position lastPos; the missing tokens are never read.
bool missingParams(Request &rq, int lastPos, const char *needs);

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

// Set-up commands that run system programs.
void opModprobe(Request &rq);
void opConfig(Request &rq);

// Board selection at start-up (--simulate or comedilib).
void boardInit(bool simulate);

// The connection that the last sendMsg closed; the executor closes a connection itself only
// when no reply did.
extern int sendMsgClosedSock;
