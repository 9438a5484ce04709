// The set-up helper's messages: one fixed-size record each way over a SOCK_SEQPACKET socketpair,
// their transport (with the program's output descriptor passed along), and the checks the helper
// makes before it runs anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "program_child.h"

constexpr std::uint32_t kHelperMagic = 0x6d727631;  // both records begin with it
constexpr std::size_t kHelperFieldSize = 1024;
constexpr int kHelperFields = 3;

enum class HelperOp : std::uint32_t { Run = 1, Kill = 2 };

// Server to helper. Run: the program and its arguments after its name (modprobe: the option and
// the module name; comedi_config: the device path, the model name and, when the request had one,
// the options argument), with the output descriptor as the one SCM_RIGHTS descriptor. Kill: no
// program, no field, no descriptor; ends the running program's process group. A field is a text
// with its terminating zero inside the field and only zeros after it; an unused field is zeros.
struct HelperRequest {
    std::uint32_t magic;
    std::uint32_t op;
    std::uint32_t program;
    std::uint32_t fieldCount;
    char fields[kHelperFields][kHelperFieldSize];
};

enum class HelperEvent : std::uint32_t {
    Started = 1,
    Ended = 2,
    Refused = 3,
    ForkFailed = 4,
    Ready = 5
};

// Helper to server: Ready once, when it holds nothing but its socket; the answer to a Run
// (Started with the program's process id, Refused, or ForkFailed with fork's error); Ended when
// the started program has ended.
struct HelperReply {
    std::uint32_t magic;
    std::uint32_t event;
    std::int32_t pid;      // Started
    std::int32_t wstatus;  // Ended: the wait status
    std::int32_t stage;    // Ended: the child's start report (program_child.h)
    std::int32_t error;    // Ended: the report's error; ForkFailed: fork's error
};

// A Run request for the program and its argument vector; false when an argument does not fit
// a field (the program could not be given it).
bool helperRunRequest(SetupProgram program, char *const *args, HelperRequest &out);
HelperRequest helperKillRequest();
HelperReply helperReply(HelperEvent event);

// A request as received, checked.
struct HelperCall {
    HelperOp op = HelperOp::Kill;
    SetupProgram program = SetupProgram::Modprobe;
    std::vector<std::string> argv;  // Run: the program's whole argument vector
};

// Checks size bytes received with `descriptors` descriptors: the record's form, and for Run the
// same rules the server applies to the request and the driver table (the modprobe option, the
// device number, the options list, the names from the table). False with why.
bool checkHelperRequest(const void *data, std::size_t size, int descriptors, HelperCall &call,
                        std::string &why);

// Sends one record, with descriptor fd unless it is -1. False with errno.
bool sendRecord(int sock, const void *data, std::size_t size, int fd);

// Receives one record into buf (size bytes). Returns its length (size + 1 when it was longer
// than size), or -1 with errno; *ended is set (with 0) at the end of the stream. Descriptors that
// came with it go to fds (close-on-exec), at most maxFds of them, their number to *fdCount; *cut
// is set when more came (those are closed).
long receiveRecord(int sock, void *buf, std::size_t size, int *fds, int maxFds, int *fdCount,
                   bool *cut, bool *ended);
