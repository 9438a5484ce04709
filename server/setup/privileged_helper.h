// The set-up helper: the one process of a server started with --user that keeps root. It runs
// the two set-up programs on the server's request and does nothing else.
#pragma once

#include <sys/types.h>

// Becomes the helper in a process just forked from the server (serverPid): keeps only the
// standard descriptors and sock (its end of the socketpair), ends with the server, and serves
// the server's requests until then. Never returns.
[[noreturn]] void runSetupHelper(int sock, pid_t serverPid);
