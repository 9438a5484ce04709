// The benchmark's child processes: servers that end with it, client processes, and their stop.
#include "children.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "basics.h"

namespace bench {

pid_t forkChild() {
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    return pid;
}

pid_t forkServer() {
    pid_t pid = forkChild();
    if (pid == 0) prctl(PR_SET_PDEATHSIG, SIGKILL);
    return pid;
}

void stopChild(pid_t pid, int signal) {
    kill(pid, signal);
    waitpid(pid, nullptr, 0);
}

}  // namespace bench
