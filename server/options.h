// The command line: one table of options, from which parsing and the usage text both come.
#pragma once

#include <cstdio>
#include <string>

#include "settings.h"

enum class CommandLine { Serve, ExitSuccess, ExitUsage };

// Fills out from argv; prints the help, the version or the reason of a refusal (with the usage)
// and says whether to serve or to exit.
CommandLine parseCommandLine(int argc, char *argv[], Settings &out);

void printUsage(FILE *to);

// A number of seconds (decimal, up to millisecond precision) above 0 and at most a day, in
// milliseconds; -1 when the text is not one.
int parseSeconds(const char *text);
