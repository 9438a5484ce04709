// Helpers of the reliability tests and the soak program: raw clients that misbehave, and what
// the running server holds (descriptors, memory, child processes, records of its traffic log).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "morva_server.h"

namespace reliability {

// Permissions bind a server that does not run as root, so under root the server is started as
// the given unprivileged user id for the cases that need a file it cannot use.
void runUnprivileged(morvatest::MorvaServer &srv, const char *uid = "65534");

// Path of the stand-in set-up program (fake_program.cpp).
std::string fakeProgram();

// Connects to 127.0.0.1:port with a receive timeout of timeoutSec; -1 on failure.
int connectTo(int port, int timeoutSec = 30);

// Sends request in one write; with halfClose the sending side is shut afterwards, so the server
// sees the end of the request at once. Then reads until the server closes. `ok` is false when
// the connection or the read failed (a timeout included).
std::string exchange(int port, const std::string &request, bool halfClose, bool *ok = nullptr);

// Sends request (nothing when empty) and resets the connection at once (linger 0).
void sendAndReset(int port, const std::string &request);

// Sends request, reads `readFirst` bytes of what comes back, then resets the connection.
std::string readSomeAndReset(int port, const std::string &request, size_t readFirst);

// Connects and closes at once, with a normal end (FIN) or a reset.
void connectAndClose(int port, bool reset);

// The server's console once everything before this call has been served and flushed: a
// rejected request is sent and its console line awaited.
std::string settledConsole(morvatest::MorvaServer &srv);

// What the process holds now.
int openDescriptors(pid_t pid);
long residentKb(pid_t pid);            // VmRSS
long peakResidentKb(pid_t pid);        // VmHWM
long cpuMs(pid_t pid);  // user and system time so far
// Zombies included; the programs of a --user server's set-up helper in place of the helper.
std::vector<pid_t> childrenOf(pid_t pid);

// Records of a traffic log: requests ("IN~") and replies ("OUT~"). Exact when no request text
// holds either marker.
struct LogCounts {
    int in = 0;
    int out = 0;
};
LogCounts countLogRecords(const std::string &log);

// One record of a traffic log, as a strict reader takes it apart.
struct LogRecord {
    bool in = false;      // IN (request) or OUT (reply)
    std::string address;  // IN only
    std::string time;     // ctime's 24 characters
    std::string text;     // the request or the whole reply, as written (escapes kept)
};

// Takes a traffic log apart record by record: "IN~<address>~<time>\n~<request>" with a request
// of one line, "OUT~<time>\n~HTTP/1.0 200 OK\n\n<digit>\n\n<message of one line>\n" (or a
// session's "HTTP/1.1 ...\r\n\r\n" head in place of "HTTP/1.0 200 OK\n\n"). False
// (with where it stopped in `error`) when anything in the file is not such a record.
bool parseTrafficLog(const std::string &log, std::vector<LogRecord> &records, std::string &error);

// The request text of an IN record with its escapes undone.
std::string unescapeLogText(const std::string &text);

// The argument vectors the fake program recorded, in order (escaped as it writes them).
std::vector<std::vector<std::string>> fakeRuns(const std::string &record);

}  // namespace reliability
