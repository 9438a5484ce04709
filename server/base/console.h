// Console helpers. Standard output is block-buffered and flushed before the server waits (a
// terminal gets it line by line), so anything written to standard error flushes it first to keep
// the lines in order.
#pragma once

#include <cstdio>

// Line-buffered standard output on a terminal, block-buffered on a file or pipe; quiet silences
// the per-request lines written through trace().
void consoleSetUp(bool quiet);

// A per-request progress line (printf format); nothing under --quiet.
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// True when per-request lines are printed.
bool consoleVerbose();

// perror() after flushing standard output.
void reportError(const char *prefix);

// perror()'s line for an error number saved at the call that failed.
void reportErrno(const char *prefix, int err);

// fprintf(stderr, ...) after flushing standard output.
void printError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
