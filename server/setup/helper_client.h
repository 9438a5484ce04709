// The server's side of the set-up helper (--user): starting it while still root, handing it a
// program to run with the descriptor that takes the program's output, and hearing how the
// program ended. The server ends, with a line on standard error, when the helper has gone.
#pragma once

#include <sys/types.h>

#include "program_child.h"

// Forks the helper; false after a message when it cannot be started.
bool startSetupHelper();

// Whether set-up programs run through the helper.
bool helperInUse();

// The server's end of the socketpair, watched by the serving loop for the whole run.
int helperSocket();

// The helper's process id.
pid_t helperProcess();

// The answer to a program handed over: started (pid), refused by the helper's checks, or the
// helper could not fork (forkError).
struct HelperStart {
    pid_t pid = -1;
    bool refused = false;
    int forkError = 0;
};

// Hands the program with its argument vector over; output becomes its standard output and error.
HelperStart helperRun(SetupProgram program, char *const *args, int output);

// How the started program ended.
struct HelperEnd {
    int wstatus = 0;
    StartReport report;
};

// True with end once the helper reports the started program's end; with block, waits for it.
bool helperProgramEnded(HelperEnd &end, bool block);

// Reaps one child the server inherited that has ended (never the helper, whose end its socket
// tells); its process id with wstatus, or 0 when there is none.
pid_t reapInheritedChild(int &wstatus);

// Has the helper end the started program's process group.
void helperKill();

// The socket is readable while no program runs: the helper has ended, or broken the protocol;
// the server ends either way.
void helperIdleEvent();
