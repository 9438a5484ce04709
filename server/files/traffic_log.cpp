// The traffic log "log.txt": the IN, OUT and DENY records of every exchange.
//
// Records are written in one call each and are whole or absent: a record that the file takes
// only in part (a full disk) is cut off again, so that the next record never joins a piece of
// it. A record that cannot be written is counted and reported on standard error, once for a run
// of losses and once when records are written again; the server goes on serving.
#include "traffic_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console.h"
#include "fd.h"
#include "kept_file.h"
#include "lifecycle.h"
#include "stats.h"
#include "text.h"

namespace {

const char kLogName[] = "log.txt";

// Records held while a set-up program runs; a flood of refused peers beyond this many is counted
// as lost instead of growing the server.
constexpr std::size_t kMaxHeldDenials = 4096;

// A held record, one after the other in the held text; each ends at its `end`.
struct HeldRecord {
    std::size_t end;
    bool in;
};

struct TrafficLog {
    // One descriptor on "log.txt" serves both records of every request; the change watch (or,
    // where the watch cannot see every change, opening the name for every use) makes a renamed or
    // removed log give way to a new "log.txt" at the next record.
    KeptFile file = {kLogName, O_WRONLY | O_APPEND | O_CREAT, false};
    // The descriptor the last IN record went through: when "log.txt" can no longer be opened,
    // the request is still recorded there, and the reply (which cannot be recorded) ends the
    // server.
    Fd requestFd;
    LogCounts counts;
    bool losing = false;          // the last record was lost
    std::uint64_t lostInRun = 0;  // records lost since the last one written
    // Records of a pipeline, written together.
    bool holdingRecords = false;
    int heldFd = -1;
    std::string heldText;
    std::vector<HeldRecord> heldRecords;
    // DENY records that wait for the end of a set-up program's exchange.
    bool holdingDenials = false;
    std::vector<std::string> heldDenials;
};

TrafficLog traffic;

bool lackOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

const char *errorText(int err) {
    return err == kNotRegularFile ? "Not a regular file" : strerror(err);
}

[[noreturn]] void logFailure(int err) {
    printError("%s: server log file failure: %s.\n", errorText(err), kLogName);
    endServer(13);
}

int openLogOrEnd() {
    int fd = keptOpen(traffic.file);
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
    traffic.counts.written++;
    if (!traffic.losing) return;
    traffic.losing = false;
    printError("morva: %s: records are written again; %llu were lost\n", kLogName,
               static_cast<unsigned long long>(traffic.lostInRun));
    traffic.lostInRun = 0;
}

void recordLost(const char *which, int err) {
    traffic.counts.lost++;
    traffic.lostInRun++;
    if (traffic.losing) return;
    traffic.losing = true;
    printError("morva: %s: %s record lost: %s\n", kLogName, which, errorText(err));
}

// ctime's text of now, with its line feed; ctime_r does not read the zone file every time.
void timeText(char when[32]) {
    time_t td = time(nullptr);
    memset(when, 0, 32);
    ctime_r(&td, when);
}

// The text as a record holds it: as it came when nothing needs escaping (no copy), else in
// `escaped`.
struct RecordText {
    const char *text;
    std::size_t length;
    std::string escaped;
};

void takeEscaped(RecordText &t) {
    if (!needsEscaping(t.text, t.length)) return;
    t.escaped = escapeText(t.text, t.length);
    t.text = t.escaped.data();
    t.length = t.escaped.size();
}

// The log for an IN record: the name as it is now, or the file of the last record when the name
// cannot be opened; the server ends with 13 when there is neither, unless the process is only
// short of descriptors (-1: the record is lost).
int requestLog() {
    int fd = keptOpen(traffic.file);
    if (fd == -1) {
        if (traffic.requestFd.valid()) return traffic.requestFd.get();
        if (lackOfDescriptors(errno)) return -1;
        logFailure(errno);
    }
    if (!traffic.file.reused || !traffic.requestFd.valid()) {
        // The old copy goes first, so that the new one takes its number: no descriptor is spent.
        traffic.requestFd.reset();
        traffic.requestFd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
    return fd;
}

// Whether the record was held: only records for the kept traffic log, which stays open until
// they are written.
bool holdRecord(int fd, const struct iovec *iov, int count, bool in) {
    if (!traffic.holdingRecords || fd == -1 || fd != traffic.file.fd ||
        !keptStays(traffic.file)) {
        logWriteHeld();  // what comes after them waits for them
        return false;
    }
    if (!traffic.heldRecords.empty() && fd != traffic.heldFd) logWriteHeld();
    traffic.heldFd = fd;
    for (int i = 0; i < count; ++i)
        traffic.heldText.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
    traffic.heldRecords.push_back({traffic.heldText.size(), in});
    return true;
}

void writeHeldAtExit() { logWriteHeld(); }

void writeDenial(const std::string &record) {
    logWriteHeld();
    keptFilesExpire();  // a log renamed since the last request gives way here too
    int fd = keptOpen(traffic.file);
    struct iovec iov = {const_cast<char *>(record.data()), record.size()};
    if (fd != -1 && appendWhole(fd, &iov, 1))
        recordWritten();
    else
        recordLost("DENY", errno);
    if (fd != -1) keptClose(traffic.file);
}

}  // namespace

void logHoldRecords() {
    if (traffic.holdingRecords) return;
    static bool atExit = atexit(writeHeldAtExit) == 0;
    traffic.holdingRecords = atExit;
}

void logWriteHeld() {
    traffic.holdingRecords = false;
    if (traffic.heldRecords.empty()) return;
    struct iovec all = {traffic.heldText.data(), traffic.heldText.size()};
    bool together = appendWhole(traffic.heldFd, &all, 1, false);
    std::size_t start = 0;
    for (const HeldRecord &record : traffic.heldRecords) {
        struct iovec one = {traffic.heldText.data() + start, record.end - start};
        start = record.end;
        if (together) {
            statsRecord(static_cast<const char *>(one.iov_base), one.iov_len);
            recordWritten();
        } else if (appendWhole(traffic.heldFd, &one, 1)) {
            recordWritten();
        } else {
            // As for a record written on its own: a refused IN record makes the next use of
            // the log open the name again.
            recordLost(record.in ? "IN" : "OUT", errno);
            if (record.in) keptFilesDistrust();
        }
    }
    traffic.heldRecords.clear();
    traffic.heldText.clear();
    traffic.heldFd = -1;
}

void logStart() { traffic.requestFd.reset(fcntl(openLogOrEnd(), F_DUPFD_CLOEXEC, 0)); }

void logRequest(const char *address, const char *request) {
    int fd = requestLog();
    char when[32];
    timeText(when);
    RecordText req{request, strlen(request), {}};
    takeEscaped(req);
    struct iovec record[] = {
        {const_cast<char *>("IN~"), 3},
        {const_cast<char *>(address), strlen(address)},
        {const_cast<char *>("~"), 1},
        {when, strlen(when)},
        {const_cast<char *>("~"), 1},
        {const_cast<char *>(req.text), req.length},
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
    if (keptOpen(traffic.file) != -1) return;
    int err = errno;
    if (lackOfDescriptors(err)) return;
    printf("Erro no log.txt\n");
    logFailure(err);
}

void logReply(const char *head, size_t headLength, const char *message, size_t messageLength) {
    int fd = keptOpen(traffic.file);
    char when[32];
    timeText(when);
    RecordText msg{message, messageLength, {}};
    takeEscaped(msg);
    struct iovec record[] = {
        {const_cast<char *>("OUT~"), 4},
        {when, strlen(when)},
        {const_cast<char *>("~"), 1},
        {const_cast<char *>(head), headLength},
        {const_cast<char *>(msg.text), msg.length},
        {const_cast<char *>("\n"), 1},
    };
    if (holdRecord(fd, record, 6, false)) return;
    bool written = fd != -1 && appendWhole(fd, record, 6);
    // A record that a kept descriptor could not take goes through the name opened again.
    if (!written && (fd == -1 || traffic.file.reused)) {
        keptForget(traffic.file);
        fd = keptOpen(traffic.file);
        written = fd != -1 && appendWhole(fd, record, 6);
    }
    if (written)
        recordWritten();
    else
        recordLost("OUT", errno);
    keptClose(traffic.file);
}

void logDenied(const char *address) {
    char when[32];
    timeText(when);
    std::string record = std::string("DENY~") + address + "~" + when;
    if (traffic.holdingDenials && traffic.heldDenials.size() >= kMaxHeldDenials)
        recordLost("DENY", ENOBUFS);
    else if (traffic.holdingDenials)
        traffic.heldDenials.push_back(record);
    else
        writeDenial(record);
}

void logHoldDenials(bool hold) {
    traffic.holdingDenials = hold;
    if (hold) return;
    for (const std::string &record : traffic.heldDenials) writeDenial(record);
    traffic.heldDenials.clear();
}

LogCounts logCounts() { return traffic.counts; }
