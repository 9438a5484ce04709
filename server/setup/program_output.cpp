// A set-up program's output gathered for the reply of a request answered in the HTTP form.
#include "program_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int programOutputOpen(ProgramOutput &out) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    // Only the read end stops waiting: each end has its own status flags, so the program's writes
    // still block on a full pipe.
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    out.pipe.reset(ends[0]);
    return ends[1];
}

bool programOutputRead(ProgramOutput &out) {
    char chunk[16384];
    while (!out.ended && out.pipe.valid()) {
        ssize_t n = read(out.pipe.get(), chunk, sizeof chunk);
        if (n > 0) {
            auto got = static_cast<std::size_t>(n);
            // kept never grows past kProgramOutputMax, so this cannot wrap below zero. With 60000
            // bytes kept, a read of 16384 adds 5536 and counts 10848 as dropped.
            std::size_t room = kProgramOutputMax - out.kept.size();
            out.kept.append(chunk, got < room ? got : room);
            if (got > room) out.dropped += got - room;
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        // The pipe is empty but a writer still holds it: ended stays false, and a later call reads
        // on.
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        out.ended = true;  // end of the output, or a pipe that cannot be read
    }
    return false;
}

std::string programOutputMessage(const ProgramOutput &out, const char *outcome) {
    std::string message = out.kept;
    // Empty text gets no newline, so after a silent program the message is the outcome alone.
    auto lineEnd = [&message] {
        if (!message.empty() && message.back() != '\n') message += '\n';
    };
    if (out.dropped > 0) {
        lineEnd();
        message += "morva: the program's output was cut after " +
                   std::to_string(kProgramOutputMax) + " bytes; " + std::to_string(out.dropped) +
                   " more were dropped\n";
    }
    lineEnd();
    message += outcome;
    return message;
}
