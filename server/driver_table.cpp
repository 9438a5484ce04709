// Driver table lookup: board name to kernel module name or configuration model name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console.h"
#include "morva.h"

static const char tableFile[] = "comedi-driver.conf";

static FILE *openTableOrExit() {
    FILE *table = fopen(tableFile, "re");
    if (table == nullptr) {
        int err = errno;
        printError("%s: comedi config file failure: %s\n", strerror(err), tableFile);
        exit(13);
    }
    return table;
}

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

void getDriverName(const char *boardName, int maxLineSize, const char *option,
                   char *driverModelName) {
    FILE *table = openTableOrExit();
    size_t size = static_cast<size_t>(maxLineSize);
    std::vector<char> lineRead(size), auxLineRead(size);
    memset(driverModelName, 0, size);
    bool found = false;
    while (!found && fgets(lineRead.data(), maxLineSize, table) != nullptr) {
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
        exit(13);
    }
    fclose(table);
}
