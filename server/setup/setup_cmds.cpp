// Set-up commands: load a board's kernel module and attach a device file to a board, each by
// running a system program whose output goes to the client before the reply (or, in the HTTP
// form, into it). One routine serves both; a table row holds what differs between them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "setup_cmds.h"

#include "console.h"
#include "driver_table.h"
#include "exec_cmd.h"
#include "lifecycle.h"
#include "program_output.h"
#include "protocol.h"
#include "server_files.h"
#include "settings.h"
#include "setup_args.h"
#include "stats.h"
#include "text.h"

namespace {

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

// A set-up command's working buffers and reply text, and its program while it runs: the
// request's pending work, made only for the two set-up commands.
struct SetupRun : PendingWork {
    char option[kBufferSize] = {};
    char driver[kBufferSize] = {};
    char model[kBufferSize] = {};
    char sendStatus[kBufferSize] = {};
    char arg[20] = {};  // device path
    const SetupCommand *setup = nullptr;
    pid_t child = -1;
    bool killedAtDeadline = false;
    int startReport = -1;  // read end of the pipe on which the child reports a failed start
    // A request answered in the HTTP form gathers the program's output for its reply; a plain
    // one lets the program write to the connection itself.
    bool collecting = false;
    ProgramOutput output;
    ~SetupRun() override {
        if (startReport != -1) close(startReport);
    }
};

SetupRun &runOf(Request &rq) { return static_cast<SetupRun &>(*rq.pending); }

SetupRun &newRun(Request &rq) {
    rq.pending = std::make_unique<SetupRun>();
    return runOf(rq);
}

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
void refuseArgument(Request &rq, const char *what, const char *token, const char *replyHead,
                    const char *replyTail) {
    SetupRun &run = runOf(rq);
    char quoted[512];
    quotedToken(token, quoted, sizeof quoted);
    printf("server: refused %s '%s'\n", what, quoted);
    composeText(run.sendStatus, kBufferSize, replyHead, quoted, replyTail);
    reply(rq, rq.onFailure, run.sendStatus);
}

std::string functionHead(const SetupCommand &cmd, const char *what) {
    return std::string(cmd.function) + ": " + what + " '";
}

// The option token must look like an option: the hint on the console, and a failure reply.
bool optionTokenValid(Request &rq, const SetupCommand &cmd) {
    const char *token = rq.par[2];
    if (token[0] == '-') return true;
    printf("%s\n", cmd.optionHint);
    SetupRun &run = runOf(rq);
    char quoted[512];
    composeText(run.sendStatus, kBufferSize, functionHead(cmd, "option").c_str(),
                quotedToken(token, quoted, sizeof quoted), "' must begin with '-'");
    reply(rq, rq.onFailure, run.sendStatus);
    return false;
}

// The name the table gives for the board: present, and fit to be one argument of a program.
bool tableNameUsable(Request &rq, const SetupCommand &cmd, const char *name) {
    const char *board = rq.par[cmd.boardPos];
    if (name[0] == '\0') {
        SetupRun &run = runOf(rq);
        char quoted[512];
        printf("server: No %s could be found for this device: %s\n",
               cmd.asRoot ? "driver" : "model", quotedToken(board, quoted, sizeof quoted));
        composeText(run.sendStatus, kBufferSize, functionHead(cmd, "board").c_str(), quoted,
                    "' is not in the driver table");
        reply(rq, rq.onFailure, run.sendStatus);
        return false;
    }
    if (tableNameAllowed(name)) return true;
    std::string tail = std::string("' of the driver table is not allowed (board '") + board +
                       "'): it must not begin with '-' or hold blanks or control characters";
    refuseArgument(rq, (std::string("driver table ") + cmd.nameKind).c_str(), name,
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
// id, its output (the connection, or the pipe that gathers it), the program. It writes the server's start line too, after its
// own, so that the two stand in this order on the console whichever process runs first.
[[noreturn]] void runChild(Request &rq, const SetupCommand &cmd, char *const args[],
                           int reportFd, int outputFd) {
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
    attachToConnection(outputFd);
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

// Where the program writes: the connection, or the pipe that gathers its output for a reply in
// the HTTP form. -1, after a failure reply, when that pipe cannot be made.
int outputTarget(Request &rq, const SetupCommand &cmd) {
    SetupRun &run = runOf(rq);
    run.collecting = rq.form != ReplyForm::Plain;
    if (!run.collecting) return rq.sock;
    int writeEnd = programOutputOpen(run.output);
    if (writeEnd == -1) {
        std::string text = std::string(cmd.function) + ": " + cmd.program +
                           " could not be started: its output cannot be gathered: " +
                           strerror(errno);
        printf("morva: %s\n", text.c_str());
        reply(rq, rq.onFailure, text.c_str());
    }
    return writeEnd;
}

// Starts the program; Waiting with the run's child set (Done when it cannot be given an output),
// or the server ends with 13 when it cannot fork.
Outcome startProgram(Request &rq, const SetupCommand &cmd, char *const args[]) {
    int output = outputTarget(rq, cmd);
    if (output == -1) return Outcome::Done;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
    fflush(nullptr);  // what is still buffered would otherwise be written by both processes
    pid_t pid = fork();
    if (pid == -1) {
        int err = errno;
        printError("%s: Failed to fork()\n", strerror(err));
        endServer(13);
    }
    if (pid == 0) runChild(rq, cmd, args, report[1], output);
    setpgid(pid, pid);  // whichever of the two gets there first
    if (report[1] != -1) close(report[1]);
    if (report[0] != -1) fcntl(report[0], F_SETFL, O_NONBLOCK);
    SetupRun &run = runOf(rq);
    if (run.collecting) close(output);  // the program's end only: its end of file must come
    run.setup = &cmd;
    run.child = pid;
    run.startReport = report[0];
    return Outcome::Waiting;
}

// Why the program failed, after its exit status: its own status, or why it never started.
std::string failureDetail(const SetupRun &run, int exitStatus) {
    StartReport report{};
    bool reported = run.startReport != -1 && read(run.startReport, &report, sizeof report) ==
                                                 static_cast<ssize_t>(sizeof report);
    std::string program = run.setup->program;
    if (reported && report.stage == kStartFailed)
        return " (" + program + " could not be started: " + strerror(report.error) + ")";
    if (reported && report.stage == kUidChangeFailed)
        return " (" + program + " could not run as user id 0: " + strerror(report.error) + ")";
    return " (" + program + " exit status " + std::to_string(exitStatus) + ")";
}

// Set-up programs by outcome: success, failure (non-zero exit), not_started, signal, timeout.
void countOutcome(const SetupRun &run, int wstatus) {
    const char *outcome = "signal";
    if (run.killedAtDeadline) {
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

// The reply after the program: in the HTTP form, its output comes first in the message.
void replyOutcome(Request &rq, const char *status, const char *text) {
    SetupRun &run = runOf(rq);
    if (!run.collecting) {
        reply(rq, status, text);
        return;
    }
    programOutputRead(run.output);  // what came since the loop last looked
    std::string message = programOutputMessage(run.output, text);
    replyBytes(rq, status, message.data(), message.size());
}

void replyExited(Request &rq, const char *name, int exitStatus) {
    SetupRun &run = runOf(rq);
    const SetupCommand &cmd = *run.setup;
    trace(cmd.exitLine, exitStatus);
    if (exitStatus == 0) {
        composeText(run.sendStatus, kBufferSize, cmd.replyHead, name, " configured.");
        trace("Message if ok: '%s' \n", run.sendStatus);
        replyOutcome(rq, rq.onSuccess, run.sendStatus);
        return;
    }
    std::string tail = cmd.failureTail + failureDetail(run, exitStatus);
    composeText(run.sendStatus, kBufferSize, cmd.replyHead, name, tail.c_str());
    replyOutcome(rq, rq.onFailure, run.sendStatus);
}

void replySignalled(Request &rq, const char *name, int wstatus) {
    SetupRun &run = runOf(rq);
    const SetupCommand &cmd = *run.setup;
    if (cmd.waitLines) {
        printf("Socket %d\n", rq.sock);
        printf("Signal : %d\n", WTERMSIG(wstatus));
        printf("Right after signal\n");
    } else {
        printf("Signal : %d%s\n", WTERMSIG(wstatus), WCOREDUMP(wstatus) ? " with core file. " : "");
    }
    composeText(run.sendStatus, kBufferSize, cmd.replyHead, name, cmd.failureTail);
    if (cmd.waitLines) printf("After signal and concatenations\n");
    replyOutcome(rq, rq.onFailure, run.sendStatus);
    if (cmd.waitLines) printf("after sendMsg\n");
}

}  // namespace

Outcome opModprobe(Request &rq) {
    const SetupCommand &cmd = kModprobe;
    if (missingParams(rq, 3, "option/board")) return Outcome::Done;
    char *optionToken = rq.par[2];
    const char *boardName = rq.par[3];
    SetupRun &run = newRun(rq);
    strcpy(run.option, cmd.key);
    if (!optionTokenValid(rq, cmd)) return Outcome::Done;
    if (!modprobeOptionAllowed(optionToken)) {
        refuseArgument(rq, "modprobe option", optionToken, "comedi_modprobe: option '",
               "' is not allowed; use -v, -r, -n, -q, -c, -s, -D (alone or together) or "
               "--verbose, --remove, --dry-run, --quiet, --showconfig, --syslog, --show-depends");
        return Outcome::Done;
    }
    getDriverName(boardName, kBufferSize, run.option, run.driver);
    if (!tableNameUsable(rq, cmd, run.driver)) return Outcome::Done;
    char *argsMod[] = {const_cast<char *>("modprobe"), optionToken, run.driver, nullptr};
    return startProgram(rq, cmd, argsMod);
}

namespace {

// Device number and options argument are checked before they can reach the program, which
// would take a text beginning with '-' for one of its own options.
bool configArgsSafe(Request &rq, const char *number, const char *options) {
    if (!deviceNumberValid(number)) {
        refuseArgument(rq, "device number", number, "comedi_config: device number '",
               "' is not 1 to 8 decimal digits");
        return false;
    }
    if (options != nullptr && !configOptionsValid(options)) {
        refuseArgument(rq, "comedi_config options argument", options, "comedi_config: options argument '",
               "' is not a comma-separated list of integers");
        return false;
    }
    return true;
}

}  // namespace

Outcome opConfig(Request &rq) {
    const SetupCommand &cmd = kConfig;
    if (missingParams(rq, 4, "option/device/board")) return Outcome::Done;
    const char *optionToken = rq.par[2];
    const char *number = rq.par[3];
    const char *boardName = rq.par[4];
    char *options = rq.count > 5 ? rq.par[5] : nullptr;
    SetupRun &run = newRun(rq);
    strcpy(run.option, cmd.key);
    if (!optionTokenValid(rq, cmd) || !configArgsSafe(rq, number, options)) return Outcome::Done;
    memset(run.arg, 0, sizeof run.arg);
    snprintf(run.arg, sizeof run.arg, "%s%s", dev, number);
    trace("Arguments: %s,%s,%s\n", run.arg, optionToken, boardName);
    getDriverName(boardName, kBufferSize, run.option, run.model);
    trace("Model: %s\n", run.model);
    if (!tableNameUsable(rq, cmd, run.model)) return Outcome::Done;
    char *argsConf[] = {const_cast<char *>("comedi_config"), run.arg, run.model, options, nullptr};
    return startProgram(rq, cmd, argsConf);
}

pid_t childPid(Request &rq) { return runOf(rq).child; }

int programOutputFd(Request &rq) {
    const ProgramOutput &out = runOf(rq).output;
    return out.ended ? -1 : out.pipe.get();
}

bool collectProgramOutput(Request &rq) { return programOutputRead(runOf(rq).output); }

bool childFinished(Request &rq, int &wstatus, bool block) {
    const SetupRun &run = runOf(rq);
    for (;;) {
        int status = 0;
        pid_t wpid = waitpid(-1, &status, WNOHANG);
        if (wpid == 0 || (wpid == -1 && errno == EINTR)) break;
        if (wpid == -1) {
            if (errno != ECHILD) reportError("morva: wait()");
            break;
        }
        if (run.setup->waitLines)
            trace("Left child process w/ socket= %d & status: %d\n", rq.sock, WEXITSTATUS(status));
        // Another child (one the server inherited) is reaped and passed over.
        if (wpid == run.child) {
            wstatus = status;
            return true;
        }
    }
    if (!block) return false;
    pid_t wpid;
    do {
        wpid = waitpid(run.child, &wstatus, 0);
    } while (wpid == -1 && errno == EINTR);
    if (wpid == run.child && run.setup->waitLines)
        trace("Left child process w/ socket= %d & status: %d\n", rq.sock, WEXITSTATUS(wstatus));
    return wpid == run.child;
}

void killChild(Request &rq, int afterMs) {
    SetupRun &run = runOf(rq);
    printf("morva: %s (pid %ld) still running after %g s: its process group is killed\n",
           run.setup->program, static_cast<long>(run.child), afterMs / 1000.0);
    if (kill(-run.child, SIGKILL) != 0) kill(run.child, SIGKILL);
    run.killedAtDeadline = true;
}

void setupChildEnded(Request &rq, int wstatus) {
    filesProgramEnded();  // the program may have changed the server's files
    SetupRun &run = runOf(rq);
    const char *name = run.setup == &kModprobe ? run.driver : run.model;
    countOutcome(run, wstatus);
    if (WIFEXITED(wstatus))
        replyExited(rq, name, WEXITSTATUS(wstatus));
    else if (WIFSIGNALED(wstatus))
        replySignalled(rq, name, wstatus);
    else
        printf("Stopped.\n");
    if (run.startReport != -1) close(run.startReport);
    run.startReport = -1;
    run.child = -1;
    // A process the program left behind may still hold the pipe: the reply does not wait for it.
    run.output.pipe.reset();
}
