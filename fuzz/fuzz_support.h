// What the fuzz targets share: a private scratch directory, a quiet standard output, and the
// check that turns a broken property into a crash the fuzzer records.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                    \
    do {                                                                    \
        if (!(cond)) fuzzsupport::fail(#cond, __FILE__, __LINE__);          \
    } while (0)

namespace fuzzsupport {

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    abort();
}

inline std::string &scratchDir() {
    static std::string dir;
    return dir;
}

inline void removeScratchDir() {
    if (scratchDir().empty()) return;
    std::string cmd = "rm -rf '" + scratchDir() + "'";
    if (system(cmd.c_str()) != 0) {
        // A leftover directory in /tmp is harmless.
    }
}

// The server functions work on files of the working directory; each run gets its own.
inline void enterScratchDir() {
    char tmpl[] = "/tmp/morva-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) fail("scratch directory", __FILE__, __LINE__);
    scratchDir() = tmpl;
    atexit(removeScratchDir);
}

// The code under test prints a console line for nearly everything; that would only slow the
// fuzzer down and bury its own report.
inline void quietStdout() {
    if (freopen("/dev/null", "w", stdout) == nullptr) fail("quiet stdout", __FILE__, __LINE__);
}

// A connected pair of stream sockets, both close-on-exec.
inline void socketPair(int sv[2], int type = SOCK_STREAM) {
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair", __FILE__, __LINE__);
}

// Writes all of data (the peer must be reading, or the socket buffer must hold it).
inline void writeAll(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) fail("write to socket pair", __FILE__, __LINE__);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// What is waiting on fd up to its end (the peer must have closed).
inline std::string readAll(int fd) {
    std::string got;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace fuzzsupport
