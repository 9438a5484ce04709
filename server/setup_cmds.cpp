// Set-up commands: load a board's kernel module and attach a device file to a board, each by
// running a system program whose output goes straight to the client before the reply.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "console.h"
#include "executor.h"
#include "kept_file.h"
#include "setup.h"

static const char dev[] = "/dev/comedi";

// Exit statuses of a child that could not become the program.
constexpr int kUidChangeFailed = 126;
constexpr int kStartFailed = 127;

// Request text that must not reach a root-run program: a console line and a failure reply.
static void refuse(Request &rq, const char *what, const char *token, const char *replyHead,
                   const char *replyTail) {
    printf("server: refused %s '%s'\n", what, token);
    composeText(rq.sendStatus, kBufferSize, replyHead, token, replyTail);
    reply(rq, rq.onFailure, rq.sendStatus);
}

static pid_t forkOrExit() {
    fflush(nullptr);  // what is still buffered would otherwise be written by both processes
    keptFilesExpire();  // the child may change the files that the reply writer keeps
    pid_t pid = fork();
    if (pid == -1) {
        int err = errno;
        printError("%s: Failed to fork()\n", strerror(err));
        exit(13);
    }
    return pid;
}

// A wait that a signal cuts short is tried again; -1 once a real failure has been reported.
static pid_t waitForChild(int *wstatus) {
    pid_t wpid;
    do {
        wpid = wait(wstatus);
    } while (wpid == -1 && errno == EINTR);
    if (wpid == -1) {
        int err = errno;
        printError("%s: wait() \n", strerror(err));
    }
    return wpid;
}

// In the child, once the connection is its standard output: the program, or a line that says
// it could not be started.
[[noreturn]] static void becomeProgram(const char *path, char *const args[],
                                       const char *startFailure) {
    execCmd(path, args);
    printf("%s\n", startFailure);
    fflush(stdout);
    _exit(kStartFailed);
}

static void replyConfigured(Request &rq, const char *head, const char *name) {
    composeText(rq.sendStatus, kBufferSize, head, name, " configured.");
    printf("Message if ok: '%s' \n", rq.sendStatus);
    reply(rq, rq.onSuccess, rq.sendStatus);
}

[[noreturn]] static void runModprobe(Request &rq, char *const argsMod[]) {
    printf("PID %ld: Started child process.Parent PID is: %ld. \n", static_cast<long>(getpid()),
           static_cast<long>(getppid()));
    fflush(stdout);
    const uid_t uIDsu = 0;
    if (setuid(uIDsu) != 0) {
        int err = errno;
        fprintf(rq.debug, "%s: Failed to set uid\n", strerror(err));
        fflush(rq.debug);
        _exit(kUidChangeFailed);
    }
    attachToConnection(rq.sock);
    fprintf(rq.debug, "modprobe parameters: '%s' e '%s'\n", argsMod[1], argsMod[2]);
    fflush(rq.debug);
    becomeProgram(serverConfig.modprobePath, argsMod,
                  "server: Modprobe execution error. Check sent messages");
}

static void collectModprobe(Request &rq, pid_t pid) {
    printf("PID %ld: child process starts in PID %ld. \n", static_cast<long>(getpid()),
           static_cast<long>(pid));
    int wstatus = 0;
    pid_t wpid = waitForChild(&wstatus);
    if (wpid == -1) return;
    if (wpid != pid) abort();  // this server never has a second child
    if (WIFEXITED(wstatus)) {
        printf("Exit:  %d\n", WEXITSTATUS(wstatus));
        if (WEXITSTATUS(wstatus) != 0) return;  // the client has the program's own messages
        replyConfigured(rq, "Driver ", rq.driver);
    } else if (WIFSIGNALED(wstatus)) {
        printf("Signal : %d%s\n", WTERMSIG(wstatus), WCOREDUMP(wstatus) ? " with core file. " : "");
        composeText(rq.sendStatus, kBufferSize, "Driver ", rq.driver, " could not be loaded.");
        reply(rq, rq.onFailure, rq.sendStatus);
    } else {
        printf("Stopped.\n");
    }
}

void opModprobe(Request &rq) {
    if (missingParams(rq, 3, "option/board")) return;
    char *optionToken = rq.par[2];
    const char *boardName = rq.par[3];
    strcpy(rq.option, "driver");
    if (optionToken[0] != '-') {
        printf(
            "server: Type the modprobe command option(-v, -r, -c, -n...refer to the command "
            "manual for more info)\n");
        return;
    }
    if (!modprobeOptionAllowed(optionToken)) {
        refuse(rq, "modprobe option", optionToken, "comedi_modprobe: option '",
               "' is not allowed; use -v, -r, -n, -q, -c, -s, -D (alone or together) or "
               "--verbose, --remove, --dry-run, --quiet, --showconfig, --syslog, --show-depends");
        return;
    }
    getDriverName(boardName, kBufferSize, rq.option, rq.driver);
    if (rq.driver[0] == '\0') {
        printf("server: No driver could be found for this device: %s\n", boardName);
        return;
    }
    char *argsMod[] = {const_cast<char *>("modprobe"), optionToken, rq.driver, nullptr};
    pid_t pid = forkOrExit();
    if (pid == 0) runModprobe(rq, argsMod);
    collectModprobe(rq, pid);
}

[[noreturn]] static void runConfig(Request &rq, char *const argsConf[]) {
    printf("PID %ld: Child process started, parent process is: %ld. \n",
           static_cast<long>(getpid()), static_cast<long>(getppid()));
    fflush(stdout);
    attachToConnection(rq.sock);
    becomeProgram(serverConfig.comediConfigPath, argsConf,
                  "server: comedi_config error. Check messages sent to client");
}

static void collectConfig(Request &rq, pid_t pid) {
    printf("PID %ld: Child process starts on PID %ld. \n", static_cast<long>(getpid()),
           static_cast<long>(pid));
    int wstatus = 0;
    pid_t wpid;
    do {
        wpid = waitForChild(&wstatus);
        if (wpid == -1) return;
        printf("Left child process w/ socket= %d & status: %d\n", rq.sock, WEXITSTATUS(wstatus));
    } while (wpid != pid);
    if (WIFEXITED(wstatus)) {
        printf("Exit: %d\n", WEXITSTATUS(wstatus));
        if (WEXITSTATUS(wstatus) != 0) return;  // the client has the program's own messages
        replyConfigured(rq, "Device ", rq.model);
    } else if (WIFSIGNALED(wstatus)) {
        printf("Socket %d\n", rq.sock);
        printf("Signal : %d\n", WTERMSIG(wstatus));
        printf("Right after signal\n");
        composeText(rq.sendStatus, kBufferSize, "Device ", rq.model, " not configured.");
        printf("After signal and concatenations\n");
        reply(rq, rq.onFailure, rq.sendStatus);
        printf("after sendMsg\n");
    } else {
        printf("Stopped.\n");
    }
}

// Device number and options argument are checked before they can reach the program, which
// would take a text beginning with '-' for one of its own options.
static bool configArgsSafe(Request &rq, const char *number, const char *options) {
    if (!deviceNumberValid(number)) {
        refuse(rq, "device number", number, "comedi_config: device number '",
               "' is not 1 to 8 decimal digits");
        return false;
    }
    if (options != nullptr && !configOptionsValid(options)) {
        refuse(rq, "comedi_config options argument", options, "comedi_config: options argument '",
               "' is not a comma-separated list of integers");
        return false;
    }
    return true;
}

void opConfig(Request &rq) {
    if (missingParams(rq, 4, "option/device/board")) return;
    const char *optionToken = rq.par[2];
    const char *number = rq.par[3];
    const char *boardName = rq.par[4];
    char *options = rq.count > 5 ? rq.par[5] : nullptr;
    strcpy(rq.option, "model");
    if (optionToken[0] != '-') {
        printf(
            "server: Type comedi_config options (-v, -q, -i, -r...type 'comedi_config --help' "
            "for more info)\n");
        return;
    }
    if (!configArgsSafe(rq, number, options)) return;
    memset(rq.arg, 0, sizeof rq.arg);
    snprintf(rq.arg, sizeof rq.arg, "%s%s", dev, number);
    printf("Arguments: %s,%s,%s\n", rq.arg, optionToken, boardName);
    getDriverName(boardName, kBufferSize, rq.option, rq.model);
    printf("Model: %s\n", rq.model);
    char *argsConf[] = {const_cast<char *>("comedi_config"), rq.arg, rq.model, options, nullptr};
    pid_t pid = forkOrExit();
    if (pid == 0) runConfig(rq, argsConf);
    collectConfig(rq, pid);
}
