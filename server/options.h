// The command line and the configuration file: one table of options, from which parsing, the
// usage text, the keys of the file and the report of --check-config all come.
#pragma once

#include <cstdio>
#include <string>

#include "settings.h"

enum class CommandLine { Serve, ExitSuccess, ExitUsage };

// Fills out from the configuration file named by --config, then from argv; prints the help, the
// version, the effective settings (--check-config) or the reason of a refusal (with the usage
// for the command line, "FILE:LINE:" for the file) and says whether to serve or to exit.
CommandLine parseCommandLine(int argc, char *argv[], Settings &out);

void printUsage(FILE *to);

// A number of seconds (decimal, up to millisecond precision) above 0 and at most a day, in
// milliseconds; -1 when the text is not one.
int parseSeconds(const char *text);
