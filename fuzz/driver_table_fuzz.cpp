// Fuzz target: the driver table lookup on arbitrary table files, compared with the lookup rules
// written out independently (the file cut into lines at each line feed, a line longer than the
// buffer holds passed over, fields with strtok).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "driver_table.h"
#include "protocol.h"

namespace {

void dropOneLineFeed(char *text) {
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
}

std::string expectedName(const std::string &file, const char *board, const char *option,
                         int maxLineSize) {
    size_t size = static_cast<size_t>(maxLineSize);
    std::vector<char> line(size), aux(size), result(size, '\0');
    bool found = false;
    for (size_t start = 0; !found && start < file.size();) {
        size_t end = file.find('\n', start);
        bool lineFeed = end != std::string::npos;
        if (!lineFeed) end = file.size();
        std::string text = file.substr(start, end - start);
        start = end + 1;
        if (text.size() > size - 1) continue;  // too long for the buffer: passed over whole
        if (lineFeed && text.size() < size - 1) text += '\n';
        memset(line.data(), 0, size);
        memcpy(line.data(), text.data(), text.size());
        memset(aux.data(), 0, size);
        memset(result.data(), 0, size);
        strcpy(aux.data(), line.data());
        const char *name = strtok(aux.data(), ":");
        // A first field of nothing but line ends names no board.
        if (name == nullptr || name[strspn(name, "\r\n")] == '\0') continue;
        if (strcmp(name, board) != 0) continue;
        if (strcmp(option, "driver") == 0) {
            const char *module = strtok(nullptr, ":");
            if (module != nullptr) {
                strcpy(result.data(), module);
                dropOneLineFeed(result.data());
                found = true;
            }
        }
        if (strcmp(option, "model") == 0) {
            const char *lastColon = strrchr(line.data(), ':');
            if (lastColon != nullptr) {
                strcpy(result.data(), lastColon + 1);
                dropOneLineFeed(result.data());
                found = true;
            }
        }
    }
    return std::string(result.data());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::enterScratchDir();
    return 0;
}

// Layout: key byte, line size byte, board name up to a NUL, then the table file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const char *const keys[] = {"driver", "model", "drivers", "model"};
    const char *option = keys[data[0] % 4];
    // Both callers pass 1024; short lines sizes make the long-line rule easy to reach.
    int maxLineSize = (data[0] & 4) ? 2 + data[1] % 40 : 1024;
    std::string rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    size_t nul = rest.find('\0');
    if (nul == std::string::npos) return 0;
    std::string board = rest.substr(0, nul);
    std::string file = rest.substr(nul + 1);

    FILE *out = fopen("comedi-driver.conf", "w");
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(fwrite(file.data(), 1, file.size(), out) == file.size());
    fclose(out);

    // The result buffer is exactly the size the lookup is told, so a byte past it is a report.
    std::vector<char> result(static_cast<size_t>(maxLineSize), 'x');
    getDriverName(board.c_str(), maxLineSize, option, result.data());
    FUZZ_CHECK(memchr(result.data(), '\0', result.size()) != nullptr);
    FUZZ_CHECK(expectedName(file, board.c_str(), option, maxLineSize) == result.data());
    return 0;
}
