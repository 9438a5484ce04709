// Files that the server opens by name for every use, kept open while nothing has changed them.
//
// Opening and closing a file costs two system calls and a file object for every record, a large
// part of a request's cost. So the descriptor is kept between uses, and an inotify watch on the
// working directory and on the file's inode reports what could make opening the name again give
// something else: the name removed, renamed or replaced, the file's owner, mode or ACL changed,
// its content changed (for a file that is emptied for every use), the directory's mode changed.
// The events are read when a request starts, if the watch has signalled any since it was last
// read (it signals each one with SIGIO, so that a request need not ask it), and again after a
// child process ran; any event for a file, or an overflowing queue, drops its kept descriptor,
// and its next use opens the name again, with the same results and failures as opening it every
// time.
//
// Not reported by any event: a file system mounted over the name, and the immutable and
// append-only attributes. A traffic log that refuses the main loop's record is distrusted, so
// that the reply writer opens the name again and fails as it would have (traffic_log.cpp).
#include "kept_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace {

// The working directory itself: its mode (a directory that can no longer be searched or written
// fails the next opening) and its removal.
constexpr uint32_t kDirectoryEvents = IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;
// A file's inode, whichever name or descriptor the change comes through: owner, mode, ACL and
// link count. A name removed, renamed or replaced changes the link count of the file it led to,
// or moves it. IN_MASK_ADD keeps the events of another kept file that is a hard link to it.
constexpr uint32_t kFileEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

constexpr int kMaxFiles = 4;

struct ChangeWatch {
    bool setUp = false;
    int fd = -1;           // the inotify instance; -1 while nothing is kept
    int directory = -1;    // its watch on the working directory
    bool current = false;  // the events were read since the last keptFilesExpire
    bool announced = false;  // the watch signals its events (SIGIO)
    KeptFile *files[kMaxFiles] = {};
    int count = 0;
};

ChangeWatch watch;

// Set by the watch's signal when an event is queued; cleared before the queue is read.
volatile sig_atomic_t eventsAnnounced = 1;

void onWatchEvent(int) { eventsAnnounced = 1; }

// The watch signals each event to the server (SA_RESTART: no call of the server is cut short
// by it). Where that cannot be set up, the watch is read for every request instead.
bool announceEvents(int fd) {
    struct sigaction action {};
    action.sa_handler = onWatchEvent;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGIO, &action, nullptr) != 0) return false;
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETOWN, getpid()) == 0 &&
           fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

// File systems that report every change to the watch; a network or user-space file system would
// not report a change made on another machine or by its server.
bool reportsEveryChange(long type) {
    switch (type) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 as well
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        default:
            return false;
    }
}

// From here on every use opens its file by name.
void stopWatching() {
    if (watch.fd >= 0) close(watch.fd);
    watch.fd = -1;
    watch.directory = -1;
    for (int i = 0; i < watch.count; ++i) {
        watch.files[i]->valid = false;
        watch.files[i]->wd = -1;
    }
}

void setUpWatch() {
    watch.setUp = true;
    struct statfs fs;
    if (statfs(".", &fs) != 0 || !reportsEveryChange(fs.f_type)) return;
    watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.fd == -1) return;
    watch.directory = inotify_add_watch(watch.fd, ".", kDirectoryEvents);
    if (watch.directory == -1) {
        stopWatching();
        return;
    }
    watch.announced = announceEvents(watch.fd);
}

// A file that finds no room is never kept: every use opens it.
void registerFile(KeptFile &file) {
    if (watch.count < kMaxFiles) {
        watch.files[watch.count++] = &file;
        file.registered = true;
    }
}

// One event: one on the directory itself (not on an entry, which names it) or a lost event
// concerns every file; an inode event the file watched there.
void applyEvent(const struct inotify_event &event) {
    bool onDirectory = event.wd == watch.directory;
    bool everything = (event.mask & IN_Q_OVERFLOW) != 0 || (onDirectory && event.len == 0);
    for (int i = 0; i < watch.count; ++i) {
        KeptFile &file = *watch.files[i];
        if (everything || event.wd == file.wd) file.valid = false;
        if (event.wd == file.wd && (event.mask & IN_IGNORED) != 0) file.wd = -1;
    }
    // The directory was removed or its file system unmounted: nothing can be watched any more.
    if (onDirectory && (event.mask & IN_IGNORED) != 0) stopWatching();
}

void readChanges() {
    eventsAnnounced = 0;
    alignas(struct inotify_event) char buffer[4096];
    while (watch.fd >= 0) {
        ssize_t n = read(watch.fd, buffer, sizeof buffer);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && errno == EAGAIN) return;
        if (n <= 0) {
            stopWatching();
            return;
        }
        for (ssize_t at = 0; at < n && watch.fd >= 0;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            applyEvent(*event);
            at += static_cast<ssize_t>(sizeof *event + event->len);
        }
    }
}

bool watchShared(const KeptFile &file) {
    for (int i = 0; i < watch.count; ++i)
        if (watch.files[i] != &file && watch.files[i]->wd == file.wd) return true;
    return false;
}

// Watches the inode that the name leads to now, before it is opened, so that any change after
// the open is seen; drops the watch of the file that the name led to before.
int watchName(KeptFile &file) {
    uint32_t events = kFileEvents | (file.emptied ? IN_MODIFY : 0);
    int wd = inotify_add_watch(watch.fd, file.name, events);
    if (file.wd != -1 && wd != file.wd && !watchShared(file)) inotify_rm_watch(watch.fd, file.wd);
    file.wd = wd;
    return wd;
}

// Whether the watch sees every change of the open file: a regular file in the watched directory
// itself (not reached through a symbolic link, which could lead anywhere) on a file system that
// reports its changes.
bool watchCovers(const KeptFile &file, int fd, const struct stat &opened) {
    struct stat named;
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && reportsEveryChange(fs.f_type) &&
           fstatat(AT_FDCWD, file.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

// Empties a file that holds something: truncating an already empty file would still cost the
// file system a logged inode update.
bool emptyFile(int fd, const struct stat &st) {
    return st.st_size == 0 || ftruncate(fd, 0) == 0;
}

int openByName(KeptFile &file) {
    bool watching = watch.fd >= 0 && file.registered;
    int wd = watching ? watchName(file) : -1;
    // O_NONBLOCK: a FIFO put in the file's place must not hold the server in open().
    int fd = open(file.name, file.flags | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd == -1) return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = kNotRegularFile;
    else if (file.emptied && !emptyFile(fd, st))
        err = errno;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    file.fd = fd;
    file.valid = wd != -1 && watchCovers(file, fd, st);
    return fd;
}

}  // namespace

int keptOpen(KeptFile &file) {
    if (!watch.setUp) setUpWatch();
    if (!file.registered) registerFile(file);
    if (watch.fd >= 0 && !watch.current) {
        readChanges();
        watch.current = true;
    }
    file.reused = file.fd >= 0 && file.valid;
    if (file.reused) return file.fd;
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    return openByName(file);
}

void keptClose(KeptFile &file) {
    if (file.fd < 0 || (file.valid && watch.fd >= 0)) return;
    close(file.fd);
    file.fd = -1;
}

bool keptStays(const KeptFile &file) { return file.fd >= 0 && file.valid && watch.fd >= 0; }

void keptForget(KeptFile &file) {
    file.valid = false;
    keptClose(file);
}

void keptFilesExpire() { watch.current = false; }

void keptFilesExpireForRequest() {
    if (!watch.announced || eventsAnnounced) watch.current = false;
}

void keptFilesDistrust() {
    for (int i = 0; i < watch.count; ++i) watch.files[i]->valid = false;
}
