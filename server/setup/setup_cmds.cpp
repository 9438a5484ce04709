// Set-up commands: load a board's kernel module and attach a device file to a board, each by
// running a system program whose output goes straight to the client before the reply. One
// routine serves both; a table row holds what differs between them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "driver_table.h"
#include "executor.h"
#include "server_files.h"
#include "settings.h"
#include "stats.h"
#include "setup.h"

// What differs between the two commands.
struct SetupCommand {
    const char *function;  // request function name
    const char *program;   // the program as replies name it
    const char *key;       // driver table lookup key
    const char *nameKind;  // what the table gives, as replies name it
    int boardPos;          // parameter position of the board name
    const std::string Settings::*path;
    bool asRoot;             // the child takes user id 0 first
    const char *optionHint;  // console hint for an option token without '-'
    const char *childLine;   // the child's first console line (pid, server's pid)
    const char *parentLine;  // the server's line after the fork (its pid, the child's)
    const char *startFailure;  // what the child writes to the connection when it cannot start
    const char *exitLine;      // console line of a normal exit
    const char *replyHead;     // "Driver " / "Device "
    const char *failureTail;   // text after the name in a failure reply
    bool waitLines;            // one console line per reaped child
    bool debugParameters;      // the child writes its parameters into the debug file
};

namespace {

const SetupCommand kModprobe = {
    "comedi_modprobe", "modprobe", "driver", "module name", 3, &Settings::modprobePath, true,
    "server: Type the modprobe command option(-v, -r, -c, -n...refer to the command manual for "
    "more info)",
    "PID %ld: Started child process.Parent PID is: %ld. \n",
    "PID %ld: child process starts in PID %ld. \n",
    "server: Modprobe execution error. Check sent messages", "Exit:  %d\n", "Driver ",
    " could not be loaded.", false, true};

const SetupCommand kConfig = {
    "comedi_config", "comedi_config", "model", "model name", 4, &Settings::comediConfigPath, false,
    "server: Type comedi_config options (-v, -q, -i, -r...type 'comedi_config --help' for more "
    "info)",
    "PID %ld: Child process started, parent process is: %ld. \n",
    "PID %ld: Child process starts on PID %ld. \n",
    "server: comedi_config error. Check messages sent to client", "Exit: %d\n", "Device ",
    " not configured.", true, false};

const char dev[] = "/dev/comedi";

// Exit statuses of a child that could not become the program.
constexpr int kUidChangeFailed = 126;
constexpr int kStartFailed = 127;

// What a child that could not become its program tells the server through the start-report
// pipe; a pipe that reaches its end empty means the program started.
struct StartReport {
    int stage;  // kUidChangeFailed or kStartFailed
    int error;
};

// Request or table text that must not reach a root-run program: a console line and a failure
// reply that quotes it.
void refuse(Request &rq, const char *what, const char *token, const char *replyHead,
            const char *replyTail) {
    char quoted[512];
    quotedToken(token, quoted, sizeof quoted);
    printf("server: refused %s '%s'\n", what, quoted);
    composeText(rq.sendStatus, kBufferSize, replyHead, quoted, replyTail);
    reply(rq, rq.onFailure, rq.sendStatus);
}

std::string functionHead(const SetupCommand &cmd, const char *what) {
    return std::string(cmd.function) + ": " + what + " '";
}

// The option token must look like an option: the hint on the console, and a failure reply.
bool optionTokenValid(Request &rq, const SetupCommand &cmd) {
    const char *token = rq.par[2];
    if (token[0] == '-') return true;
    printf("%s\n", cmd.optionHint);
    char quoted[512];
    composeText(rq.sendStatus, kBufferSize, functionHead(cmd, "option").c_str(),
                quotedToken(token, quoted, sizeof quoted), "' must begin with '-'");
    reply(rq, rq.onFailure, rq.sendStatus);
    return false;
}

// The name the table gives for the board: present, and fit to be one argument of a program.
bool tableNameUsable(Request &rq, const SetupCommand &cmd, const char *name) {
    const char *board = rq.par[cmd.boardPos];
    if (name[0] == '\0') {
        char quoted[512];
        printf("server: No %s could be found for this device: %s\n",
               cmd.asRoot ? "driver" : "model", quotedToken(board, quoted, sizeof quoted));
        composeText(rq.sendStatus, kBufferSize, functionHead(cmd, "board").c_str(), quoted,
                    "' is not in the driver table");
        reply(rq, rq.onFailure, rq.sendStatus);
        return false;
    }
    if (tableNameAllowed(name)) return true;
    std::string tail = std::string("' of the driver table is not allowed (board '") + board +
                       "'): it must not begin with '-' or hold blanks or control characters";
    refuse(rq, (std::string("driver table ") + cmd.nameKind).c_str(), name,
           functionHead(cmd, cmd.nameKind).c_str(), tail.c_str());
    return false;
}

[[noreturn]] void childFails(int reportFd, int stage, int error) {
    StartReport report = {stage, error};
    if (write(reportFd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
        // The server then sees only the exit status.
    }
    _exit(stage);
}

// The child: its own process group (so that a deadline can end everything it starts), the user
// id, the connection as its output, the program. It writes the server's start line too, after its
// own, so that the two stand in this order on the console whichever process runs first.
[[noreturn]] void runChild(Request &rq, const SetupCommand &cmd, char *const args[],
                           int reportFd) {
    setpgid(0, 0);
    printf(cmd.childLine, static_cast<long>(getpid()), static_cast<long>(getppid()));
    if (consoleVerbose())
        printf(cmd.parentLine, static_cast<long>(getppid()), static_cast<long>(getpid()));
    fflush(stdout);
    if (cmd.asRoot && setuid(0) != 0) {
        int err = errno;
        fprintf(rq.debug, "%s: Failed to set uid\n", strerror(err));
        fflush(rq.debug);
        childFails(reportFd, kUidChangeFailed, err);
    }
    attachToConnection(rq.sock);
    if (cmd.debugParameters) {
        fprintf(rq.debug, "modprobe parameters: '%s' e '%s'\n", args[1], args[2]);
        fflush(rq.debug);
    }
    execCmd((settings.*cmd.path).c_str(), args);
    int err = errno;
    printf("%s\n", cmd.startFailure);
    fflush(stdout);
    childFails(reportFd, kStartFailed, err);
}

// Starts the program; Waiting with rq.child set, or the server ends with 13 when it cannot fork.
Outcome startProgram(Request &rq, const SetupCommand &cmd, char *const args[]) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
    fflush(nullptr);  // what is still buffered would otherwise be written by both processes
    pid_t pid = fork();
    if (pid == -1) {
        int err = errno;
        printError("%s: Failed to fork()\n", strerror(err));
        exit(13);
    }
    if (pid == 0) runChild(rq, cmd, args, report[1]);
    setpgid(pid, pid);  // whichever of the two gets there first
    if (report[1] != -1) close(report[1]);
    if (report[0] != -1) fcntl(report[0], F_SETFL, O_NONBLOCK);
    rq.setup = &cmd;
    rq.child = pid;
    rq.startReport = report[0];
    return Outcome::Waiting;
}

// Why the program failed, after its exit status: its own status, or why it never started.
std::string failureDetail(Request &rq, int exitStatus) {
    StartReport report{};
    bool reported = rq.startReport != -1 &&
                    read(rq.startReport, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    std::string program = rq.setup->program;
    if (reported && report.stage == kStartFailed)
        return " (" + program + " could not be started: " + strerror(report.error) + ")";
    if (reported && report.stage == kUidChangeFailed)
        return " (" + program + " could not run as user id 0: " + strerror(report.error) + ")";
    return " (" + program + " exit status " + std::to_string(exitStatus) + ")";
}

// Set-up programs by outcome: success, failure (non-zero exit), not_started, signal, timeout.
void countOutcome(Request &rq, int wstatus) {
    const char *outcome = "signal";
    if (rq.killedAtDeadline) {
        outcome = "timeout";
    } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) {
        outcome = "success";
    } else if (WIFEXITED(wstatus)) {
        // A child that could not start exits with the code of the stage it failed at.
        outcome = WEXITSTATUS(wstatus) == kStartFailed || WEXITSTATUS(wstatus) == kUidChangeFailed
                      ? "not_started"
                      : "failure";
    }
    stats.programs[outcome]++;
}

void replyExited(Request &rq, const char *name, int exitStatus) {
    const SetupCommand &cmd = *rq.setup;
    trace(cmd.exitLine, exitStatus);
    if (exitStatus == 0) {
        composeText(rq.sendStatus, kBufferSize, cmd.replyHead, name, " configured.");
        trace("Message if ok: '%s' \n", rq.sendStatus);
        reply(rq, rq.onSuccess, rq.sendStatus);
        return;
    }
    std::string tail = cmd.failureTail + failureDetail(rq, exitStatus);
    composeText(rq.sendStatus, kBufferSize, cmd.replyHead, name, tail.c_str());
    reply(rq, rq.onFailure, rq.sendStatus);
}

void replySignalled(Request &rq, const char *name, int wstatus) {
    const SetupCommand &cmd = *rq.setup;
    if (cmd.waitLines) {
        printf("Socket %d\n", rq.sock);
        printf("Signal : %d\n", WTERMSIG(wstatus));
        printf("Right after signal\n");
    } else {
        printf("Signal : %d%s\n", WTERMSIG(wstatus), WCOREDUMP(wstatus) ? " with core file. " : "");
    }
    composeText(rq.sendStatus, kBufferSize, cmd.replyHead, name, cmd.failureTail);
    if (cmd.waitLines) printf("After signal and concatenations\n");
    reply(rq, rq.onFailure, rq.sendStatus);
    if (cmd.waitLines) printf("after sendMsg\n");
}

}  // namespace

Outcome opModprobe(Request &rq) {
    const SetupCommand &cmd = kModprobe;
    if (missingParams(rq, 3, "option/board")) return Outcome::Done;
    char *optionToken = rq.par[2];
    const char *boardName = rq.par[3];
    strcpy(rq.option, cmd.key);
    if (!optionTokenValid(rq, cmd)) return Outcome::Done;
    if (!modprobeOptionAllowed(optionToken)) {
        refuse(rq, "modprobe option", optionToken, "comedi_modprobe: option '",
               "' is not allowed; use -v, -r, -n, -q, -c, -s, -D (alone or together) or "
               "--verbose, --remove, --dry-run, --quiet, --showconfig, --syslog, --show-depends");
        return Outcome::Done;
    }
    getDriverName(boardName, kBufferSize, rq.option, rq.driver);
    if (!tableNameUsable(rq, cmd, rq.driver)) return Outcome::Done;
    char *argsMod[] = {const_cast<char *>("modprobe"), optionToken, rq.driver, nullptr};
    return startProgram(rq, cmd, argsMod);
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

Outcome opConfig(Request &rq) {
    const SetupCommand &cmd = kConfig;
    if (missingParams(rq, 4, "option/device/board")) return Outcome::Done;
    const char *optionToken = rq.par[2];
    const char *number = rq.par[3];
    const char *boardName = rq.par[4];
    char *options = rq.count > 5 ? rq.par[5] : nullptr;
    strcpy(rq.option, cmd.key);
    if (!optionTokenValid(rq, cmd) || !configArgsSafe(rq, number, options)) return Outcome::Done;
    memset(rq.arg, 0, sizeof rq.arg);
    snprintf(rq.arg, sizeof rq.arg, "%s%s", dev, number);
    trace("Arguments: %s,%s,%s\n", rq.arg, optionToken, boardName);
    getDriverName(boardName, kBufferSize, rq.option, rq.model);
    trace("Model: %s\n", rq.model);
    if (!tableNameUsable(rq, cmd, rq.model)) return Outcome::Done;
    char *argsConf[] = {const_cast<char *>("comedi_config"), rq.arg, rq.model, options, nullptr};
    return startProgram(rq, cmd, argsConf);
}

bool childFinished(Request &rq, int &wstatus, bool block) {
    for (;;) {
        int status = 0;
        pid_t wpid = waitpid(-1, &status, WNOHANG);
        if (wpid == 0 || (wpid == -1 && errno == EINTR)) break;
        if (wpid == -1) {
            if (errno != ECHILD) reportError("morva: wait()");
            break;
        }
        if (rq.setup->waitLines)
            trace("Left child process w/ socket= %d & status: %d\n", rq.sock, WEXITSTATUS(status));
        // Another child (one the server inherited) is reaped and passed over.
        if (wpid == rq.child) {
            wstatus = status;
            return true;
        }
    }
    if (!block) return false;
    pid_t wpid;
    do {
        wpid = waitpid(rq.child, &wstatus, 0);
    } while (wpid == -1 && errno == EINTR);
    if (wpid == rq.child && rq.setup->waitLines)
        trace("Left child process w/ socket= %d & status: %d\n", rq.sock, WEXITSTATUS(wstatus));
    return wpid == rq.child;
}

void killChild(Request &rq, int afterMs) {
    printf("morva: %s (pid %ld) still running after %g s: its process group is killed\n",
           rq.setup->program, static_cast<long>(rq.child), afterMs / 1000.0);
    if (kill(-rq.child, SIGKILL) != 0) kill(rq.child, SIGKILL);
    rq.killedAtDeadline = true;
}

void setupChildEnded(Request &rq, int wstatus) {
    filesProgramEnded();  // the program may have changed the server's files
    const char *name = rq.setup == &kModprobe ? rq.driver : rq.model;
    countOutcome(rq, wstatus);
    if (WIFEXITED(wstatus))
        replyExited(rq, name, WEXITSTATUS(wstatus));
    else if (WIFSIGNALED(wstatus))
        replySignalled(rq, name, wstatus);
    else
        printf("Stopped.\n");
    if (rq.startReport != -1) close(rq.startReport);
    rq.startReport = -1;
    rq.child = -1;
}
