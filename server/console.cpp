// Console helpers that keep standard output and standard error in order.
#include "console.h"

#include <cstdarg>

void reportError(const char *prefix) {
    fflush(stdout);
    perror(prefix);
}

void printError(const char *fmt, ...) {
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}
