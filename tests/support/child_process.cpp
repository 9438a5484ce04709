// Test code run in a forked child with its console captured.
#include "child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace morvatest {

namespace {

// Runs a function in a forked child and collects its exit status, standard output, standard error
// and returned string. Each stream goes to its own unlinked temporary file, which the parent reads
// after waitpid. Files, unlike pipes, need no reader while the child runs. Parent and child share
// the file offset, so reading must first seek back to the start.
std::string readFd(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

int tempFd() {
    char name[] = "/tmp/morva-child-XXXXXX";
    int fd = mkstemp(name);
    // The file lives on without a name until its last descriptor is closed.
    unlink(name);
    return fd;
}

}  // namespace

ChildResult runInChild(const std::function<std::string()> &body, int timeoutSec) {
    int outFd = tempFd(), errFd = tempFd(), resFd = tempFd();
    fflush(nullptr);  // nothing buffered in this process may be written twice
    pid_t pid = fork();
    if (pid == 0) {
        // A hung body is ended by SIGALRM, so waitpid returns; signal 14 then gives status 128 +
        // 14 = 142.
        alarm(static_cast<unsigned>(timeoutSec));
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        std::string result = body();
        // _exit does not flush stdio, so buffered output would be lost without this.
        fflush(nullptr);
        if (write(resFd, result.data(), result.size()) < 0) _exit(99);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult r;
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFd(outFd);
    r.err = readFd(errFd);
    r.result = readFd(resFd);
    return r;
}

}  // namespace morvatest
