// Texts the server makes of bytes and numbers: the log's escaped form and exact decimal numbers.
#pragma once

#include <cstddef>
#include <string>

// A text as the log writes it: backslash as "\\", line feed, carriage return and tab as "\n",
// "\r", "\t", other bytes below 0x20 and 0x7F as "\xHH"; every other byte as it is.
std::string escapeText(const char *text, std::size_t length);

// Whether escapeText would change the text: most texts need no copy.
bool needsEscaping(const char *text, std::size_t length);

// A request token as a reply text may quote it: escaped as above (so that a reply's message
// stays one line) and cut to size bytes with its terminator; returns out.
const char *quotedToken(const char *token, char *out, int size);

// The shortest text ("%.*g", 6 digits at least) that reads back as the same double.
void roundTripText(double value, char *text, std::size_t size);
