// Texts the server makes of bytes and numbers: the log's escaped form and exact decimal numbers.
#include "text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

bool escaped(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

void appendEscape(std::string &out, unsigned char c) {
    switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

}  // namespace

bool needsEscaping(const char *text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (escaped(static_cast<unsigned char>(text[i]))) return true;
    return false;
}

std::string escapeText(const char *text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (escaped(c))
            appendEscape(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

const char *quotedToken(const char *token, char *out, int size) {
    std::string text = escapeText(token, strlen(token));
    snprintf(out, static_cast<std::size_t>(size), "%s", text.c_str());
    return out;
}

// The shortest decimal that reads back has as many digits as the nearest decimal of that
// length, so its length gives the precision at once.
void roundTripText(double value, char *text, std::size_t size) {
    char shortest[32];
    auto done = std::to_chars(shortest, shortest + sizeof shortest, value,
                              std::chars_format::scientific);
    int digits = 0;
    for (const char *p = shortest; p < done.ptr && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') ++digits;
    std::snprintf(text, size, "%.*g", std::max(digits, 6), value);
}
