// Console reporting inside the library: standard output may be block-buffered, so it is flushed
// before anything goes to standard error, keeping the two streams in the order they were written.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>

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
