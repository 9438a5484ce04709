// Driver table lookup: board name to kernel module name or configuration model name.
#include "driver_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console.h"
#include "lifecycle.h"
#include "server_files.h"

static const char tableFile[] = "comedi-driver.conf";

// Next run of characters other than ':' at cursor, empty fields passed over; null at the end.
static char *nextField(char *&cursor) {
    cursor += strspn(cursor, ":");
    if (*cursor == '\0') return nullptr;
    char *field = cursor;
    cursor += strcspn(cursor, ":");
    if (*cursor == ':') *cursor++ = '\0';
    return field;
}

static void dropOneLineFeed(char *text) {
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
}

// Fills result from a line whose board name matched; false when the line holds no such name.
static bool takeName(const char *option, const char *lineRead, char *fieldsAfterName,
                     char *result) {
    bool found = false;
    if (strcmp(option, "driver") == 0) {
        const char *module = nextField(fieldsAfterName);
        if (module != nullptr) {
            strcpy(result, module);
            dropOneLineFeed(result);
            found = true;
        }
    }
    if (strcmp(option, "model") == 0) {
        const char *lastColon = strrchr(lineRead, ':');
        if (lastColon != nullptr) {
            strcpy(result, lastColon + 1);
            dropOneLineFeed(result);
            found = true;
        }
    }
    return found;
}

// A first field of line ends only (a line of nothing but colons) names no board.
static bool namesBoard(const char *nameFound, const char *boardName) {
    if (nameFound == nullptr || nameFound[strspn(nameFound, "\r\n")] == '\0') return false;
    return strcmp(nameFound, boardName) == 0;
}

// Reads the next line, with its line end, into line (size bytes); a line longer than that
// holds is passed over whole, so that no piece of it can be taken for a line of its own.
static bool nextLine(FILE *table, char *line, int size) {
    char *text = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&text, &capacity, table)) != -1) {
        size_t content = static_cast<size_t>(length) - (text[length - 1] == '\n' ? 1 : 0);
        if (content > static_cast<size_t>(size - 1)) continue;
        size_t kept = std::min(static_cast<size_t>(length), static_cast<size_t>(size - 1));
        memcpy(line, text, kept);
        line[kept] = '\0';
        free(text);
        return true;
    }
    free(text);
    return false;
}

void getDriverName(const char *boardName, int maxLineSize, const char *option,
                   char *driverModelName) {
    FILE *table = driverTableOpen();
    size_t size = static_cast<size_t>(maxLineSize);
    std::vector<char> lineRead(size), auxLineRead(size);
    memset(driverModelName, 0, size);
    bool found = false;
    while (!found && nextLine(table, lineRead.data(), maxLineSize)) {
        memset(auxLineRead.data(), 0, size);
        memset(driverModelName, 0, size);
        strcpy(auxLineRead.data(), lineRead.data());
        char *cursor = auxLineRead.data();
        const char *nameFound = nextField(cursor);
        if (namesBoard(nameFound, boardName))
            found = takeName(option, lineRead.data(), cursor, driverModelName);
    }
    // A table that opens but cannot be read (a directory, an I/O error) is as unusable as a
    // missing one: its names must not silently become empty ones.
    if (!found && ferror(table)) {
        int err = errno;
        printError("%s: comedi config file failure: %s\n", strerror(err), tableFile);
        endServer(13);
    }
    fclose(table);
}
