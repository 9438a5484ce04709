// The server's files in its working directory: the traffic log "log.txt", the debug file
// "debug.txt" and the driver table "comedi-driver.conf". Nothing else in the server opens them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Opens the traffic log for the first time; ends the server with 13 when it cannot be used.
void filesStart();

// IN record of a request as read: "IN~<address>~<ctime text>~<request>", the request with its
// control characters and backslashes escaped (escapeText). Ends the server with 13 when the log
// cannot be opened.
void logRequest(const char *address, const char *request);

// Before a reply is sent: the traffic log must be open, or the server ends with 13 ("Erro no
// log.txt" and the failure line) while the reply is still unsent. Without a descriptor to spare
// the reply goes out and its record is counted lost.
void logBeforeReply();

// OUT record of a reply as sent: "OUT~<ctime text>~<head><message>\n", the message escaped.
void logReply(const char *head, size_t headLength, const char *message, size_t messageLength);

// Records of a pipeline: from logHoldRecords on, the IN and OUT records that go to the kept
// traffic log are collected and written together by logWriteHeld (one write for all, each record
// still whole or not at all), which the serving loop calls once the requests that were ready have
// run, and which also runs before any other record and when the server exits.
void logHoldRecords();
void logWriteHeld();

// DENY record of a peer that the allowlist refused: "DENY~<address>~<ctime text>", one line.
// While denials are held it waits, so that it never comes between a request's IN and OUT
// records.
void logDenied(const char *address);

// Holds DENY records (a set-up program runs between a request's IN and OUT records) or, with
// false, writes those held.
void logHoldDenials(bool hold);

// Records written and lost since the server started.
struct LogCounts {
    std::uint64_t written = 0;
    std::uint64_t lost = 0;
};
LogCounts logCounts();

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

// A text as the log writes it: backslash as "\\", line feed, carriage return and tab as "\n",
// "\r", "\t", other bytes below 0x20 and 0x7F as "\xHH"; every other byte as it is.
std::string escapeText(const char *text, size_t length);
