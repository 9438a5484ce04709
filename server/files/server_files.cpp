// The server's files: the traffic log's IN and OUT records, the debug file of each executed
// request and the driver table, with the change watch that lets kept descriptors serve again.
//
// Records are written in one call each and are whole or absent: a record that the file takes
// only in part (a full disk) is cut off again, so that the next record never joins a piece of
// it. A record that cannot be written is counted and reported on standard error, once for a run
// of losses and once when records are written again; the server goes on serving.
#include "server_files.h"
#include "stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console.h"
#include "kept_file.h"

namespace {

const char kLogName[] = "log.txt";
const char kDebugName[] = "debug.txt";
const char kTableName[] = "comedi-driver.conf";

// One descriptor on "log.txt" serves both records of every request; the change watch (or, where
// the watch cannot see every change, opening the name for every use) makes a renamed or removed
// log give way to a new "log.txt" at the next record.
KeptFile trafficLog = {kLogName, O_WRONLY | O_APPEND | O_CREAT, false};
KeptFile debugFile = {kDebugName, O_WRONLY | O_CREAT, true};

// The descriptor the last IN record went through: when "log.txt" can no longer be opened, the
// request is still recorded there, and the reply (which cannot be recorded) ends the server.
int requestLogFd = -1;

LogCounts counts;
bool losing = false;          // the last record was lost
std::uint64_t lostInRun = 0;  // records lost since the last one written

bool lackOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

const char *errorText(int err) {
    return err == kNotRegularFile ? "Not a regular file" : strerror(err);
}

[[noreturn]] void logFailure(int err) {
    printError("%s: server log file failure: %s.\n", errorText(err), kLogName);
    exit(13);
}

int openLogOrExit() {
    int fd = keptOpen(trafficLog);
    if (fd == -1) logFailure(errno);
    return fd;
}

// Writes one record (or, for held records, several) whole; a part that the file took is cut off
// again.
bool appendWhole(int fd, const struct iovec *iov, int count, bool oneRecord = true) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    ssize_t written = writev(fd, iov, count);
    if (written >= 0 && static_cast<size_t>(written) == total) {
        if (stats.keepRecords && oneRecord) {
            std::string text;
            for (int i = 0; i < count; ++i)
                text.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
            statsRecord(text.data(), text.size());
        }
        return true;
    }
    int err = written < 0 ? errno : ENOSPC;
    if (written > 0) {
        // O_APPEND left the offset at the end of what this write added.
        off_t end = lseek(fd, 0, SEEK_END);
        if (end >= written && ftruncate(fd, end - written) != 0) {
            // The piece stays; nothing more can be done about it here.
        }
    }
    errno = err;
    return false;
}

void recordWritten() {
    counts.written++;
    if (!losing) return;
    losing = false;
    printError("morva: %s: records are written again; %llu were lost\n", kLogName,
               static_cast<unsigned long long>(lostInRun));
    lostInRun = 0;
}

void recordLost(const char *which, int err) {
    counts.lost++;
    lostInRun++;
    if (losing) return;
    losing = true;
    printError("morva: %s: %s record lost: %s\n", kLogName, which, errorText(err));
}

// ctime's text of now, with its line feed; ctime_r does not read the zone file every time.
void timeText(char when[32]) {
    time_t td = time(nullptr);
    memset(when, 0, 32);
    ctime_r(&td, when);
}

bool needsEscape(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '\\';
}

// The log for an IN record: the name as it is now, or the file of the last record when the name
// cannot be opened; the server ends with 13 when there is neither, unless the process is only
// short of descriptors (-1: the record is lost).
int requestLog() {
    int fd = keptOpen(trafficLog);
    if (fd == -1) {
        if (requestLogFd != -1) return requestLogFd;
        if (lackOfDescriptors(errno)) return -1;
        logFailure(errno);
    }
    if (!trafficLog.reused || requestLogFd == -1) {
        if (requestLogFd != -1) close(requestLogFd);
        requestLogFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    return fd;
}

}  // namespace

std::string escapeText(const char *text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!needsEscape(c)) {
            out += static_cast<char>(c);
            continue;
        }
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
    return out;
}

namespace {

// Held records, one after the other in `text`; each ends at its `end`.
struct HeldRecord {
    std::size_t end;
    bool in;
};
bool holdingRecords = false;
int heldFd = -1;
std::string heldText;
std::vector<HeldRecord> held;

// Whether the record was held: only records for the kept traffic log, which stays open until
// they are written.
bool holdRecord(int fd, const struct iovec *iov, int count, bool in) {
    if (!holdingRecords || fd == -1 || fd != trafficLog.fd || !keptStays(trafficLog)) {
        logWriteHeld();  // what comes after them waits for them
        return false;
    }
    if (!held.empty() && fd != heldFd) logWriteHeld();
    heldFd = fd;
    for (int i = 0; i < count; ++i)
        heldText.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
    held.push_back({heldText.size(), in});
    return true;
}

void writeHeldAtExit() { logWriteHeld(); }

}  // namespace

void logHoldRecords() {
    if (holdingRecords) return;
    static bool atExit = atexit(writeHeldAtExit) == 0;
    holdingRecords = atExit;
}

void logWriteHeld() {
    holdingRecords = false;
    if (held.empty()) return;
    struct iovec all = {heldText.data(), heldText.size()};
    bool together = appendWhole(heldFd, &all, 1, false);
    std::size_t start = 0;
    for (const HeldRecord &record : held) {
        struct iovec one = {heldText.data() + start, record.end - start};
        start = record.end;
        if (together) {
            statsRecord(static_cast<const char *>(one.iov_base), one.iov_len);
            recordWritten();
        } else if (appendWhole(heldFd, &one, 1)) {
            recordWritten();
        } else {
            // As for a record written on its own: a refused IN record makes the next use of
            // the log open the name again.
            recordLost(record.in ? "IN" : "OUT", errno);
            if (record.in) keptFilesDistrust();
        }
    }
    held.clear();
    heldText.clear();
    heldFd = -1;
}

void filesStart() {
    requestLogFd = fcntl(openLogOrExit(), F_DUPFD_CLOEXEC, 0);
}


void logRequest(const char *address, const char *request) {
    int fd = requestLog();
    char when[32];
    timeText(when);
    size_t length = strlen(request);
    // Ordinary requests are written as they came; only a request with something to escape
    // pays for the copy.
    std::string escaped;
    const char *text = request;
    for (size_t i = 0; i < length; ++i) {
        if (needsEscape(static_cast<unsigned char>(request[i]))) {
            escaped = escapeText(request, length);
            text = escaped.data();
            length = escaped.size();
            break;
        }
    }
    struct iovec record[] = {
        {const_cast<char *>("IN~"), 3},
        {const_cast<char *>(address), strlen(address)},
        {const_cast<char *>("~"), 1},
        {when, strlen(when)},
        {const_cast<char *>("~"), 1},
        {const_cast<char *>(text), length},
    };
    if (holdRecord(fd, record, 6, true)) return;
    if (fd != -1 && appendWhole(fd, record, 6)) {
        recordWritten();
        return;
    }
    recordLost("IN", errno);
    // A log that refuses records (made immutable, say) may refuse the reply's record too: the
    // reply opens the name again and ends the server if it cannot be opened.
    keptFilesDistrust();
}

void logBeforeReply() {
    if (keptOpen(trafficLog) != -1) return;
    int err = errno;
    if (lackOfDescriptors(err)) return;
    printf("Erro no log.txt\n");
    logFailure(err);
}

void logReply(const char *head, size_t headLength, const char *message, size_t messageLength) {
    int fd = keptOpen(trafficLog);
    char when[32];
    timeText(when);
    std::string escaped;
    for (size_t i = 0; i < messageLength; ++i) {
        if (needsEscape(static_cast<unsigned char>(message[i]))) {
            escaped = escapeText(message, messageLength);
            message = escaped.data();
            messageLength = escaped.size();
            break;
        }
    }
    struct iovec record[] = {
        {const_cast<char *>("OUT~"), 4},
        {when, strlen(when)},
        {const_cast<char *>("~"), 1},
        {const_cast<char *>(head), headLength},
        {const_cast<char *>(message), messageLength},
        {const_cast<char *>("\n"), 1},
    };
    if (holdRecord(fd, record, 6, false)) return;
    bool written = fd != -1 && appendWhole(fd, record, 6);
    // A record that a kept descriptor could not take goes through the name opened again.
    if (!written && (fd == -1 || trafficLog.reused)) {
        keptForget(trafficLog);
        fd = keptOpen(trafficLog);
        written = fd != -1 && appendWhole(fd, record, 6);
    }
    if (written)
        recordWritten();
    else
        recordLost("OUT", errno);
    keptClose(trafficLog);
}

namespace {

// Records held while a set-up program runs; a flood of refused peers beyond this many is counted
// as lost instead of growing the server.
constexpr std::size_t kMaxHeldDenials = 4096;
bool holdingDenials = false;
std::vector<std::string> heldDenials;  // whole DENY records

void writeDenial(const std::string &record) {
    logWriteHeld();
    keptFilesExpire();  // a log renamed since the last request gives way here too
    int fd = keptOpen(trafficLog);
    struct iovec iov = {const_cast<char *>(record.data()), record.size()};
    if (fd != -1 && appendWhole(fd, &iov, 1))
        recordWritten();
    else
        recordLost("DENY", errno);
    if (fd != -1) keptClose(trafficLog);
}

}  // namespace

void logDenied(const char *address) {
    char when[32];
    timeText(when);
    std::string record = std::string("DENY~") + address + "~" + when;
    if (holdingDenials && heldDenials.size() >= kMaxHeldDenials)
        recordLost("DENY", ENOBUFS);
    else if (holdingDenials)
        heldDenials.push_back(record);
    else
        writeDenial(record);
}

void logHoldDenials(bool hold) {
    holdingDenials = hold;
    if (hold) return;
    for (const std::string &record : heldDenials) writeDenial(record);
    heldDenials.clear();
}

LogCounts logCounts() { return counts; }

// The debug stream writes straight to its descriptor and ends the file's use when closed.
namespace {

ssize_t debugWrite(void *cookie, const char *buf, size_t size) {
    ssize_t n = write(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, size);
    return n < 0 ? 0 : n;
}

int debugClose(void *) {
    keptClose(debugFile);
    return 0;
}

}  // namespace

FILE *debugOpen() {
    int fd = keptOpen(debugFile);
    FILE *debug = nullptr;
    if (fd != -1) {
        cookie_io_functions_t io = {nullptr, debugWrite, nullptr, debugClose};
        debug = fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), "w", io);
        if (debug == nullptr) keptForget(debugFile);
    }
    if (debug == nullptr) {
        int err = errno;
        if (lackOfDescriptors(err)) {
            errno = err;
            return nullptr;
        }
        printError("%s: server debug file failure: %s.\n", errorText(err), kDebugName);
        exit(13);
    }
    return debug;
}

FILE *driverTableOpen() {
    int fd = open(kTableName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int err = fd == -1 ? errno : 0;
    struct stat st;
    if (fd != -1 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
    FILE *table = err == 0 ? fdopen(fd, "r") : nullptr;
    if (table == nullptr) {
        if (err == 0) err = errno;
        if (fd != -1) close(fd);
        printError("%s: comedi config file failure: %s\n", errorText(err), kTableName);
        exit(13);
    }
    return table;
}

void filesRequestStarts() { keptFilesExpireForRequest(); }

void filesProgramEnded() { keptFilesExpire(); }

void filesReopen() {
    keptFilesDistrust();
}
