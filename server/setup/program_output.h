// A set-up program's output for a request answered in the HTTP form: gathered through a pipe
// while the program runs, then sent in the reply's body before the outcome line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fd.h"

// Output kept for the reply; what comes after it is read and dropped, so that the program never
// waits on a full pipe.
constexpr std::size_t kProgramOutputMax = 64 * 1024;

struct ProgramOutput {
    Fd pipe;                    // the read end while the program may still write
    bool ended = false;         // the program's side is closed: nothing more can come
    std::string kept;           // the first kProgramOutputMax bytes
    std::uint64_t dropped = 0;  // bytes past them
};

// Opens the pipe; the write end for the program (close-on-exec, for the child to dup2), or -1
// with errno when none could be made.
int programOutputOpen(ProgramOutput &out);

// Reads what the program has written so far, without waiting; false once nothing more can come
// (its side is closed, or the pipe failed).
bool programOutputRead(ProgramOutput &out);

// The reply's message: the output, a line saying how much of it was cut when some was, and the
// outcome text on a line of its own.
std::string programOutputMessage(const ProgramOutput &out, const char *outcome);
