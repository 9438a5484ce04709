// Console reporting of the client libraries and plug-ins: progress lines on standard output
// unless QUESTA_QUIET asks for silence, errors on standard error always. Standard output may be
// block-buffered, so it is flushed before anything goes to standard error, keeping the two
// streams in the order they were written.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// QUESTA_QUIET set to anything but "" or "0" silences the progress lines. Read at every line,
// so that a host may change it between calls.
static inline bool questaQuiet() {
    const char *quiet = getenv("QUESTA_QUIET");
    return quiet != nullptr && *quiet != '\0' && strcmp(quiet, "0") != 0;
}

__attribute__((format(printf, 1, 2))) static inline void questaProgress(const char *fmt, ...) {
    if (questaQuiet()) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

static inline void questaProgressLine(const char *line) {
    if (!questaQuiet()) puts(line);
}

static inline void questaReportError(const char *prefix) {
    int saved = errno;  // the flush must not change the error being reported
    fflush(stdout);
    errno = saved;
    perror(prefix);
}

__attribute__((format(printf, 1, 2))) static inline void questaPrintError(const char *fmt, ...) {
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}
