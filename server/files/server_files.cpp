// The server's files: the debug file of each executed request and the driver table, and the
// change watch that lets kept descriptors serve again.
#include "server_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "console.h"
#include "kept_file.h"
#include "lifecycle.h"
#include "traffic_log.h"

namespace {

const char kDebugName[] = "debug.txt";
const char kTableName[] = "comedi-driver.conf";

// keptOpen hands a kept descriptor back without truncating again; that works because the true here
// also adds IN_MODIFY to the watch, so a reported write drops the descriptor.
KeptFile debugFile = {kDebugName, O_WRONLY | O_CREAT, true};

bool lackOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// kNotRegularFile (4095) is not a system errno, so strerror has no text for it.
const char *errorText(int err) {
    return err == kNotRegularFile ? "Not a regular file" : strerror(err);
}

// The debug stream writes straight to its descriptor and ends the file's use when closed.
ssize_t debugWrite(void *cookie, const char *buf, size_t size) {
    ssize_t n = write(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, size);
    // A cookie write function must report failure as 0, not as a negative count.
    return n < 0 ? 0 : n;
}

int debugClose(void *) {
    keptClose(debugFile);
    return 0;
}

}  // namespace

void filesStart() { logStart(); }

// Running out of descriptors returns null with errno set, for the caller to handle; other failures
// go to endServer(13).
FILE *debugOpen() {
    int fd = keptOpen(debugFile);
    FILE *debug = nullptr;
    if (fd != -1) {
        cookie_io_functions_t io = {nullptr, debugWrite, nullptr, debugClose};
        debug = fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), "w", io);
        // Without a stream debugClose will not run, so the descriptor is given up here.
        if (debug == nullptr) keptForget(debugFile);
    }
    if (debug == nullptr) {
        int err = errno;
        if (lackOfDescriptors(err)) {
            errno = err;
            return nullptr;
        }
        printError("%s: server debug file failure: %s.\n", errorText(err), kDebugName);
        endServer(13);
    }
    return debug;
}

FILE *driverTableOpen() {
    int fd = open(kTableName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int err = fd == -1 ? errno : 0;
    struct stat st;
    if (fd != -1 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
    // The stream takes over the descriptor: fclose on it closes both.
    FILE *table = err == 0 ? fdopen(fd, "r") : nullptr;
    if (table == nullptr) {
        if (err == 0) err = errno;
        if (fd != -1) close(fd);
        printError("%s: comedi config file failure: %s\n", errorText(err), kTableName);
        endServer(13);
    }
    return table;
}

void filesRequestStarts() { keptFilesExpireForRequest(); }

// Unlike a request start, this makes the next keptOpen read the event queue even when no event was
// signalled.
void filesProgramEnded() { keptFilesExpire(); }

void filesReopen() { keptFilesDistrust(); }
