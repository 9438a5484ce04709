// The child process of a set-up program, whether the server or its set-up helper forks it: its
// own process group, its start lines, user id 0 for the module loader, the output descriptor as
// its standard output and error, the program, and the report of a child that could not become it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// The two programs, numbered as the helper's messages name them.
enum class SetupProgram : std::uint32_t { Modprobe = 1, ComediConfig = 2 };

// Exit statuses of a child that could not become the program.
constexpr int kUidChangeFailed = 126;
constexpr int kStartFailed = 127;

// What a child that could not become its program reports through its report pipe; a pipe that
// reaches its end empty means the program started.
struct StartReport {
    int stage = 0;  // 0 (started), kUidChangeFailed or kStartFailed
    int error = 0;
};

struct ProgramChild {
    SetupProgram program;
    char *const *args;  // the argument vector, args[0] being the program's name
    int output;         // becomes descriptors 1 and 2
    pid_t serverPid;    // the server's process, named in the start lines
    FILE *debug;        // the debug file; null where the server wrote the parameters itself
    int reportFd;       // write end of the report pipe, or -1
};

// In the forked child: never returns.
[[noreturn]] void runProgramChild(const ProgramChild &child);

// The path the settings give for the program.
const char *programPath(SetupProgram program);

// Whether the program's parameters go into the debug file (module loading), and that line.
bool programWritesParameters(SetupProgram program);
void writeParameters(FILE *debug, char *const *args);

// Reads the child's report once it has ended; stage 0 when it reported nothing.
StartReport readStartReport(int reportFd);
