// The traffic log "log.txt": the IN, OUT and DENY records of every exchange, each written whole
// or not at all, and the counts of records written and lost.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens the traffic log for the first time; ends the server with 13 when it cannot be used.
void logStart();

// IN record of a request as read: "IN~<address>~<ctime text>~<request>", the request with its
// control characters and backslashes escaped (escapeText). Ends the server with 13 when the log
// cannot be opened.
void logRequest(const char *address, const char *request);

// Before a reply is sent: the traffic log must be open, or the server ends with 13 ("Erro no
// log.txt" and the failure line) while the reply is still unsent. Without a descriptor to spare
// the reply goes out and its record is counted lost.
void logBeforeReply();

// OUT record of a reply as sent: "OUT~<ctime text>~<head><message>\n", the message escaped.
void logReply(const char *head, std::size_t headLength, const char *message,
              std::size_t messageLength);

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
