// The framing of a request with a header block.
#include "framing.h"

#include <cstring>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The header's name before its colon; blanks before the colon, which no sender may put there,
// do not hide the name.
bool nameIs(const char *p, const char *end, const char *name) {
    while (end > p && (end[-1] == ' ' || end[-1] == '\t')) --end;
    std::size_t n = strlen(name);
    if (static_cast<std::size_t>(end - p) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lower(p[i]) != name[i]) return false;
    return true;
}

// A Content-Length value that says there is no body: digits, all of them 0, with blanks around.
bool zeroLength(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (p == end) return false;
    for (; p < end; ++p)
        if (*p != '0') return false;
    return true;
}

}  // namespace

bool requestHasBody(const char *text, std::size_t length) {
    const char *end = text + length;
    const char *line = static_cast<const char *>(memchr(text, '\n', length));
    int lengths = 0;
    while (line != nullptr && ++line < end) {
        const char *eol = static_cast<const char *>(memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const char *stop = eol != nullptr ? eol : end;
        const char *lineEnd = stop > line && stop[-1] == '\r' ? stop - 1 : stop;
        if (lineEnd == line) break;  // the blank line that ends the header block
        const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<std::size_t>(lineEnd - line)));
        if (colon != nullptr) {
            if (nameIs(line, colon, "transfer-encoding")) return true;
            if (nameIs(line, colon, "content-length") &&
                (++lengths > 1 || !zeroLength(colon + 1, lineEnd)))
                return true;
        }
        line = eol;
    }
    return false;
}
