// The head of the server's HTTP/1.1 replies (to requests that carry a header block): the status
// line for a code, the date, the length and how the connection goes on.
#pragma once

#include <cstddef>
#include <string>

// The codes of those replies.
constexpr int kHttpOk = 200;               // status token 0
constexpr int kHttpNoContent = 204;        // a function that answers nothing (comedi_close)
constexpr int kHttpBadRequest = 400;       // a request the tokeniser refuses
constexpr int kHttpNotFound = 404;         // a function the server does not have
constexpr int kHttpUnprocessable = 422;    // status token 1
constexpr int kHttpHeadersTooLarge = 431;  // a header block past kHeaderBlockSize
constexpr int kHttpUnavailable = 503;      // refused for load; with Retry-After

// Seconds a client refused for load is asked to wait (Retry-After).
constexpr int kRetryAfterSeconds = 1;

// 200 for the status token "0\n\n", 422 for any other.
int httpCodeFor(const char *onStatus);

// The reason phrase of a code above ("Unprocessable Content", ...).
const char *httpReason(int code);

// Now as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), made at most once a second.
const char *httpDate();

// Appends the head of a reply with code and a body of bodyLength bytes: the status line,
// Content-Type and Content-Length (neither for 204), Date, Retry-After for 503, then
// "Connection: keep-alive" and "Keep-Alive: timeout=N" (the session idle time) when keepOpen,
// else "Connection: close"; and the blank line.
void appendHttpHead(std::string &out, int code, std::size_t bodyLength, bool keepOpen);
