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
#include "helper_client.h"
#include "lifecycle.h"
#include "program_child.h"
#include "program_output.h"
#include "protocol.h"
#include "server_files.h"
#include "settings.h"
#include "setup_args.h"
#include "stats.h"
#include "text.h"

namespace {

// What differs between the two commands on the server's side; what differs in their child
// processes is the program's (program_child.cpp).
struct SetupCommand {
    const char *function;  // request function name
    SetupProgram which;
    const char *program;   // the program as replies name it
    const char *key;       // driver table lookup key
    const char *nameKind;  // what the table gives, as replies name it
    int boardPos;          // parameter position of the board name
    const char *optionHint;    // console hint for an option token without '-'
    const char *exitLine;      // console line of a normal exit
    const char *replyHead;     // "Driver " / "Device "
    const char *failureTail;   // text after the name in a failure reply
    bool waitLines;            // one console line per reaped child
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
    bool viaHelper = false;  // the set-up helper runs the program (--user)
    int startReport = -1;  // read end of the pipe on which the child reports a failed start
    StartReport report;    // why the child could not become the program, once it has ended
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
    "comedi_modprobe", SetupProgram::Modprobe, "modprobe", "driver", "module name", 3,
    "server: Type the modprobe command option(-v, -r, -c, -n...refer to the command manual for "
    "more info)",
    "Exit:  %d\n", "Driver ", " could not be loaded.", false};

const SetupCommand kConfig = {
    "comedi_config", SetupProgram::ComediConfig, "comedi_config", "model", "model name", 4,
    "server: Type comedi_config options (-v, -q, -i, -r...type 'comedi_config --help' for more "
    "info)",
    "Exit: %d\n", "Device ", " not configured.", true};

const char dev[] = "/dev/comedi";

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
               cmd.key, quotedToken(board, quoted, sizeof quoted));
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

const char *nameOf(const SetupRun &run) {
    return run.setup == &kModprobe ? run.driver : run.model;
}

[[noreturn]] void cannotFork(int err) {
    printError("%s: Failed to fork()\n", strerror(err));
    endServer(13);
}

// The helper's checks are the server's own, so only a server out of step with its helper gets
// here: a failure reply, and nothing runs.
void refusedByHelper(Request &rq) {
    SetupRun &run = runOf(rq);
    const SetupCommand &cmd = *run.setup;
    printf("morva: the set-up helper refused to run %s\n", cmd.program);
    std::string tail = std::string(cmd.failureTail) + " (" + cmd.program +
                       " was refused by the set-up helper)";
    composeText(run.sendStatus, kBufferSize, cmd.replyHead, nameOf(run), tail.c_str());
    stats.programs["not_started"]++;
    reply(rq, rq.onFailure, run.sendStatus);
}

// The helper forks and runs the program, its output going where output says. The parameters line is written here, before the program
// can start, as the server's own child writes it before it becomes the program.
Outcome startInHelper(Request &rq, const SetupCommand &cmd, char *const args[], int output) {
    SetupRun &run = runOf(rq);
    if (programWritesParameters(cmd.which)) writeParameters(rq.debug, args);
    fflush(nullptr);  // the server's lines stand before the child's
    HelperStart start = helperRun(cmd.which, args, output);
    if (run.collecting) close(output);  // the helper has its copy; the end of file must come
    if (start.forkError != 0) cannotFork(start.forkError);
    if (start.refused) {
        refusedByHelper(rq);
        return Outcome::Done;
    }
    run.viaHelper = true;
    run.child = start.pid;
    return Outcome::Waiting;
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
    SetupRun &run = runOf(rq);
    run.setup = &cmd;
    int output = outputTarget(rq, cmd);
    if (output == -1) return Outcome::Done;
    if (helperInUse()) return startInHelper(rq, cmd, args, output);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
    fflush(nullptr);  // what is still buffered would otherwise be written by both processes
    pid_t pid = fork();
    if (pid == -1) cannotFork(errno);
    if (pid == 0) runProgramChild({cmd.which, args, output, getppid(), rq.debug, report[1]});
    setpgid(pid, pid);  // whichever of the two gets there first
    if (report[1] != -1) close(report[1]);
    if (report[0] != -1) fcntl(report[0], F_SETFL, O_NONBLOCK);
    if (run.collecting) close(output);  // the program's end only: its end of file must come
    run.child = pid;
    run.startReport = report[0];
    return Outcome::Waiting;
}

// Why the program failed, after its exit status: its own status, or why it never started.
std::string failureDetail(const SetupRun &run, int exitStatus) {
    const StartReport &report = run.report;
    std::string program = run.setup->program;
    if (report.stage == kStartFailed)
        return " (" + program + " could not be started: " + strerror(report.error) + ")";
    if (report.stage == kUidChangeFailed)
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

namespace {

// As in the server's own wait, children that the server inherited and that have ended are reaped
// and passed over, each with its line, before the program's end is told.
bool endedInHelper(Request &rq, int &wstatus, bool block) {
    SetupRun &run = runOf(rq);
    HelperEnd end;
    if (!helperProgramEnded(end, block)) return false;
    int status = 0;
    while (reapInheritedChild(status) > 0)
        if (run.setup->waitLines)
            trace("Left child process w/ socket= %d & status: %d\n", rq.sock, WEXITSTATUS(status));
    if (run.setup->waitLines)
        trace("Left child process w/ socket= %d & status: %d\n", rq.sock, WEXITSTATUS(end.wstatus));
    wstatus = end.wstatus;
    run.report = end.report;
    return true;
}

}  // namespace

int programOutputFd(Request &rq) {
    const ProgramOutput &out = runOf(rq).output;
    return out.ended ? -1 : out.pipe.get();
}

bool collectProgramOutput(Request &rq) { return programOutputRead(runOf(rq).output); }

bool childFinished(Request &rq, int &wstatus, bool block) {
    const SetupRun &run = runOf(rq);
    if (run.viaHelper) return endedInHelper(rq, wstatus, block);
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
    if (run.viaHelper)
        helperKill();
    else if (kill(-run.child, SIGKILL) != 0)
        kill(run.child, SIGKILL);
    run.killedAtDeadline = true;
}

void setupChildEnded(Request &rq, int wstatus) {
    filesProgramEnded();  // the program may have changed the server's files
    SetupRun &run = runOf(rq);
    const char *name = nameOf(run);
    if (!run.viaHelper) run.report = readStartReport(run.startReport);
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
