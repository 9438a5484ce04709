// The child process of a set-up program: what it does between fork and exec, the same whether
// the server or its set-up helper forked it.
#include "program_child.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "console.h"
#include "exec_cmd.h"
#include "settings.h"

namespace {

// What the child does differently for each program.
struct ChildFacts {
    const std::string Settings::*path;
    bool asRoot;               // the child takes user id 0 first
    bool debugParameters;      // the child writes its parameters into the debug file
    const char *childLine;     // the child's first console line (its pid, the server's)
    const char *parentLine;    // the server's line after the fork (its pid, the child's)
    const char *startFailure;  // what the child writes to its output when it cannot start
};

const ChildFacts kModprobe = {&Settings::modprobePath,
                              true,
                              true,
                              "PID %ld: Started child process.Parent PID is: %ld. \n",
                              "PID %ld: child process starts in PID %ld. \n",
                              "server: Modprobe execution error. Check sent messages"};

const ChildFacts kConfig = {&Settings::comediConfigPath,
                            false,
                            false,
                            "PID %ld: Child process started, parent process is: %ld. \n",
                            "PID %ld: Child process starts on PID %ld. \n",
                            "server: comedi_config error. Check messages sent to client"};

const ChildFacts &factsOf(SetupProgram program) {
    return program == SetupProgram::Modprobe ? kModprobe : kConfig;
}

[[noreturn]] void childFails(int reportFd, int stage, int error) {
    StartReport report;
    report.stage = stage;
    report.error = error;
    if (reportFd != -1 &&
        write(reportFd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
        // The server then sees only the exit status.
    }
    _exit(stage);
}

}  // namespace

const char *programPath(SetupProgram program) {
    return (settings.*factsOf(program).path).c_str();
}

bool programWritesParameters(SetupProgram program) {
    return factsOf(program).debugParameters;
}

void writeParameters(FILE *debug, char *const *args) {
    fprintf(debug, "modprobe parameters: '%s' e '%s'\n", args[1], args[2]);
    fflush(debug);
}

// Its own process group (so that a deadline can end everything it starts), the user id, the
// output, the program. It writes the server's start line too, after its own, so that the two
// stand in this order on the console whichever process runs first.
void runProgramChild(const ProgramChild &child) {
    const ChildFacts &facts = factsOf(child.program);
    setpgid(0, 0);
    printf(facts.childLine, static_cast<long>(getpid()), static_cast<long>(child.serverPid));
    if (consoleVerbose())
        printf(facts.parentLine, static_cast<long>(child.serverPid), static_cast<long>(getpid()));
    fflush(stdout);
    if (facts.asRoot && setuid(0) != 0) {
        int err = errno;
        if (child.debug != nullptr) {
            fprintf(child.debug, "%s: Failed to set uid\n", strerror(err));
            fflush(child.debug);
        }
        childFails(child.reportFd, kUidChangeFailed, err);
    }
    attachToConnection(child.output);
    if (facts.debugParameters && child.debug != nullptr) writeParameters(child.debug, child.args);
    execCmd(programPath(child.program), child.args);
    int err = errno;
    printf("%s\n", facts.startFailure);
    fflush(stdout);
    childFails(child.reportFd, kStartFailed, err);
}

StartReport readStartReport(int reportFd) {
    StartReport report;
    if (reportFd == -1 ||
        read(reportFd, &report, sizeof report) != static_cast<ssize_t>(sizeof report))
        return StartReport{};
    return report;
}
