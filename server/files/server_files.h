// The server's files in its working directory: the traffic log (traffic_log.h), the debug file
// "debug.txt" and the driver table "comedi-driver.conf". Nothing else in the server opens them.
#pragma once

#include <cstdio>

// Opens the traffic log for the first time; ends the server with 13 when it cannot be used.
void filesStart();

// The debug file of one executed request, opened and emptied; ends the server with 13 when it
// cannot be used. Null, with errno, when the process has no descriptor left (a shortage that
// passes, not a file that cannot be used). Closing the stream ends its use.
FILE *debugOpen();

// The driver table for one lookup; ends the server with 13 when it cannot be used.
FILE *driverTableOpen();

// Changes made to the files before now are seen by their next use: called when a request starts
// and after a set-up program ran.
void filesRequestStarts();
void filesProgramEnded();

// Every file is opened by name at its next use (SIGHUP, after a rotation by hand).
void filesReopen();
