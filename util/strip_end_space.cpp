// Trailing-space object module: cuts a text in place at its first gap after a non-space.
#include "strip_space.h"

namespace {

// The six white-space characters of the "C" locale, whatever locale the host process has set.
bool isWhiteSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

extern "C" void stripEndSpace(char *s, int len) {
    if (len <= 0) return;
    // Going down from the terminator: a cut at p only ever writes at or after the positions
    // still to be tested, so every test sees the text as it was before the call.
    for (int p = len; p >= 1; --p) {
        if (isWhiteSpace(static_cast<unsigned char>(s[p])) && s[p - 1] != ' ') s[p] = '\0';
    }
}
