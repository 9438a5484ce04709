// Command executor: the operation table, which selects an operation by the request's function
// name and applies the server's switches, the start and end of each request around it, and the
// whole request in one call.
#pragma once

#include "request.h"

// Prepares rq for the request whose connection is sock and whose tokens are par (null past the
// count): the debug file is opened and emptied (the server ends with 13 when it cannot be).
// False, with errno, when the server has no descriptor left for it: the request cannot run.
bool beginRequest(Request &rq, int sock, char **par);

// Whether the server has a function of this name.
bool knownFunction(const char *name);

// The names of the server's functions, in the table's order; null after the last.
const char *functionName(int index);

// Selects the operation by the function name and runs it. Waiting: a program runs; call
// childEnded once it has ended (or has been killed).
Outcome execute(Request &rq);

// Finishes a Waiting request after its program ended with wstatus.
void childEnded(Request &rq, int wstatus);

// Shuts the connection down if no reply did (a pipeline's held replies leave first), and closes
// the debug file. True when the connection stays open for the session's next request; the
// connection's owner closes it otherwise.
bool finishRequest(Request &rq);

// The whole request at once, waiting for a set-up program if one runs: the request whose
// connection is newSockfd and whose tokens are par (null past the count); the connection is
// closed when it returns.
void execComedi(int newSockfd, char **par);

// The refusal "morva: the comedi device is not opened. Try running the comedi_open function
// first." on socket, which is then closed.
void nullDev(const char *onSignal, int socket);
