// Console helpers: standard output is block-buffered and flushed once per request, so anything
// written to standard error must flush it first to keep the lines in order.
#pragma once

#include <cstdio>

// perror() after flushing standard output.
void reportError(const char *prefix);

// fprintf(stderr, ...) after flushing standard output.
void printError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
