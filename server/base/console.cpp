// Console helpers that keep standard output and standard error in order.
#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {
bool quietConsole = false;
}

void consoleSetUp(bool quiet) {
    quietConsole = quiet;
    // setvbuf has to come before any other use of stdout, so this runs before the first output.
    if (isatty(STDOUT_FILENO))
        setvbuf(stdout, nullptr, _IOLBF, 0);
    else
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

bool consoleVerbose() { return !quietConsole; }

void trace(const char *fmt, ...) {
    // The caller has evaluated the arguments by now, even when nothing is printed.
    if (quietConsole) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void reportError(const char *prefix) {
    // Saved first, since the fflush in reportErrno can change errno.
    int err = errno;
    reportErrno(prefix, err);
}

void reportErrno(const char *prefix, int err) {
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", prefix, strerror(err));
}

// Adds no newline, unlike reportErrno: the format must bring its own.
void printError(const char *fmt, ...) {
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}
