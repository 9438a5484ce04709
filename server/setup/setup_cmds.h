// Set-up commands: load a board's kernel module (comedi_modprobe) and attach a device file to a
// board (comedi_config), each by running a system program. A plain request's program writes
// straight to the client before the reply; for a request answered in the HTTP form its output is
// gathered and sent in the reply's body, before the outcome.
#pragma once

#include <sys/types.h>

#include "request.h"

// Waiting while the program runs (its state is the request's pending work), Done when the
// request was refused before anything ran.
Outcome opModprobe(Request &rq);
Outcome opConfig(Request &rq);

// The process id of the request's program.
pid_t childPid(Request &rq);

// The pipe on which the request's program output is gathered while it runs (a request answered
// in the HTTP form), to be watched for reading; -1 when there is none or nothing more can come.
int programOutputFd(Request &rq);

// Reads what the program has written so far, without waiting; false once nothing more can come.
bool collectProgramOutput(Request &rq);

// Reaps ended children (and passes over any other child of the server); true with wstatus once
// the request's program has ended. With block, waits for it.
bool childFinished(Request &rq, int &wstatus, bool block);

// Ends the request's program and everything it started (its process group): the program ran
// for afterMs, past its deadline.
void killChild(Request &rq, int afterMs);

// Replies for a Waiting request after its program ended with wstatus.
void setupChildEnded(Request &rq, int wstatus);
