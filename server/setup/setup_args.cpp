// Checks on the request texts that reach the root-run set-up programs.
#include <cstdio>
#include <cstring>

#include "setup_args.h"

static bool isDigitIn(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0' < base;
    if (base != 16) return false;
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool modprobeOptionAllowed(const char *token) {
    static const char *const longOptions[] = {"--verbose",     "--remove",     "--dry-run",
                                              "--quiet",       "--showconfig", "--syslog",
                                              "--show-depends"};
    if (token[0] != '-') return false;
    if (token[1] == '-') {
        for (const char *name : longOptions)
            if (strcmp(token, name) == 0) return true;
        return false;
    }
    // None of these letters takes a value, so a cluster of them is as safe as each one.
    if (token[1] == '\0') return false;
    return strspn(token + 1, "vrnqcsD") == strlen(token + 1);
}

bool deviceNumberValid(const char *token) {
    size_t length = strlen(token);
    return length >= 1 && length <= 8 && strspn(token, "0123456789") == length;
}

// One integer as the configuration program scans it; returns the text after it, or null.
static const char *skipInteger(const char *text, bool signAllowed) {
    if (signAllowed && (*text == '+' || *text == '-')) text++;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == '0') {
        base = 8;
    }
    const char *digits = text;
    while (isDigitIn(*text, base)) text++;
    return text == digits ? nullptr : text;
}

bool configOptionsValid(const char *token) {
    const char *at = skipInteger(token, false);
    while (at != nullptr && *at == ',') at = skipInteger(at + 1, true);
    return at != nullptr && *at == '\0';
}

bool tableNameAllowed(const char *name) {
    if (name[0] == '\0' || name[0] == '-') return false;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; ++c)
        if (*c <= ' ' || *c == 0x7f) return false;
    return true;
}

void composeText(char *buf, int size, const char *head, const char *name, const char *tail) {
    memset(buf, 0, static_cast<size_t>(size));
    int room = size - 1 - static_cast<int>(strlen(head) + strlen(tail));
    snprintf(buf, static_cast<size_t>(size), "%s%.*s%s", head, room < 0 ? 0 : room, name, tail);
}
