// Leading-space object module: removes the spaces of a text in place through a scratch copy.
#include <cstdlib>
#include <cstring>

#include "strip_space.h"

extern "C" void stripBegSpace(char *s, int len) {
    const size_t limit = len > 0 ? static_cast<size_t>(len) : 0;
    char *scratch = static_cast<char *>(calloc(limit + 1, 1));
    if (scratch == nullptr) return;  // nothing has been touched yet: the text stays as it was

    // A terminator within the first len bytes ends the copy; the zero-filled scratch then
    // already holds the terminator after the last byte kept.
    size_t kept = 0;
    for (size_t i = 0; i < limit && s[i] != '\0'; ++i) {
        if (s[i] != ' ') scratch[kept++] = s[i];
    }

    memset(s, 0, strlen(s));
    memcpy(s, scratch, kept + 1);
    free(scratch);
}
