// Program starter of the set-up commands, and the descriptors their child processes hand on.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "exec_cmd.h"

extern char **environ;

int execCmd(const char *path, char *const args[]) {
    if (args[2] == nullptr) return 1;
    execve(path, args, environ);
    return -1;
}

// Descriptors opened by libraries (an open Comedi device, for one) may lack close-on-exec;
// marking them all here keeps them from the program while the child can still use them.
static void closeOthersOnExec() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit limit {};
    int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(limit.rlim_cur)
                   : 65536;
    for (int fd = 3; fd < last; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags != -1) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

void attachToConnection(int sock) {
    // Nothing may reach the program through the server's own standard input.
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull == -1) {
        close(0);
    } else if (devNull == 0) {
        fcntl(0, F_SETFD, 0);
    } else {
        dup2(devNull, 0);
        close(devNull);
    }
    close(1);
    close(2);
    dup2(sock, 1);
    dup2(sock, 2);
    closeOthersOnExec();
    // SIGPIPE stays ignored (the disposition survives exec): a client that leaves while a
    // root-run program still prints must not kill the program half-way.
}
