// The benchmark's child processes: servers that end with it, client processes, and their stop.
#pragma once

#include <sys/types.h>

namespace bench {

// A server the benchmark measures; pid 0 when it is not the benchmark's to see or stop.
struct Server {
    pid_t pid = 0;
    int port = 0;
};

// fork() with standard output flushed first, so that no buffered line is printed twice.
pid_t forkChild();

// forkChild() for a server, which the kernel ends (SIGKILL) when the benchmark ends.
pid_t forkServer();

// Sends `signal` and reaps the child.
void stopChild(pid_t pid, int signal);

}  // namespace bench
