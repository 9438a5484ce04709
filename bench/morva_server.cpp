// The morva under test, started by the benchmark in a working directory of its own.
#include "morva_server.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "basics.h"
#include "children.h"
#include "proc_probes.h"

namespace bench {

namespace {

// Standard input from /dev/null, output and error to their files, nothing else inherited.
void redirectConsole(const std::string &consolePath, const std::string &errorsPath) {
    int out = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
}

[[noreturn]] void execMorva(const std::string &program, const std::vector<std::string> &extra) {
    // Idle connections are held for the whole idle comparison, not cut at the read deadline.
    std::vector<std::string> args = {"morva", "--simulate",     "--port",
                                     "0",     "--read-timeout", "3600"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

}  // namespace

pid_t startMorva(const std::string &program, const std::string &workdir,
                 const std::string &consolePath, const std::vector<std::string> &extra) {
    std::string errors = workdir + "/errors.txt";
    pid_t pid = forkServer();
    if (pid == 0) {
        if (chdir(workdir.c_str()) != 0) _exit(126);
        redirectConsole(consolePath, errors);
        execMorva(program, extra);
    }
    return pid;
}

int waitForPort(pid_t pid, int except) {
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) die("morva ended before listening");
        int port = listeningPort(pid, except);
        if (port != 0) return port;
        usleep(10000);
    }
    die("morva did not listen within 5 s");
}

}  // namespace bench
