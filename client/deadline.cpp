// Exchange deadlines: the per-process time limit and the deadline each connected socket carries
// from its connection to the end of its reply.
#include "deadline.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "client_console.h"
#include "questa.h"

namespace questa {

namespace {

constexpr int kDefaultTimeoutMs = 5000;

// 0 while questaSetTimeout has not chosen a value.
std::atomic<int> chosenTimeoutMs{0};


// QUESTA_TIMEOUT_MS as a number of milliseconds from 1 to INT_MAX; 0 when unset or unusable.
int environmentTimeoutMs() {
    const char *text = getenv("QUESTA_TIMEOUT_MS");
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || value < 1 || value > INT_MAX) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            questaPrintError(
                "client: QUESTA_TIMEOUT_MS='%s' is not a number of milliseconds from 1 up; "
                "using %d\n",
                text, kDefaultTimeoutMs);
        return 0;
    }
    return static_cast<int>(value);
}

// The deadline of a connected socket. A descriptor number is reused once its socket is closed,
// so the entry also names the socket itself (its inode) and a reused number is not mistaken
// for the socket it used to be. The inode is looked up once the request has gone out (0 until
// then), so that nothing stands between the connection and the request.
struct Entry {
    int fd = -1;
    ino_t inode = 0;
    Deadline deadline = 0;
};

constexpr int kEntries = 64;
Entry entries[kEntries];
int nextEntry = 0;
// A plain POSIX mutex: the C++ one reports a failure by throwing, which here would abort.
pthread_mutex_t entriesLock = PTHREAD_MUTEX_INITIALIZER;

class EntriesHeld {
   public:
    EntriesHeld() { pthread_mutex_lock(&entriesLock); }
    ~EntriesHeld() { pthread_mutex_unlock(&entriesLock); }
    EntriesHeld(const EntriesHeld &) = delete;
    EntriesHeld &operator=(const EntriesHeld &) = delete;
};

bool socketInode(int fd, ino_t &inode) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    inode = st.st_ino;
    return true;
}

}  // namespace

Deadline nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Deadline>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int exchangeTimeoutMs() {
    int chosen = chosenTimeoutMs.load();
    if (chosen > 0) return chosen;
    int fromEnvironment = environmentTimeoutMs();
    return fromEnvironment > 0 ? fromEnvironment : kDefaultTimeoutMs;
}

Deadline newDeadline() {
    return nowMs() + exchangeTimeoutMs();
}

void keepDeadline(int sockfd, Deadline deadline) {
    const ino_t inode = 0;  // named by confirmDeadline
    EntriesHeld hold;
    Entry *slot = nullptr;
    for (Entry &e : entries)
        if (e.fd == sockfd) slot = &e;
    if (slot == nullptr) {
        slot = &entries[nextEntry];  // the oldest entry makes room
        nextEntry = (nextEntry + 1) % kEntries;
    }
    *slot = {sockfd, inode, deadline};
}

void forgetDeadline(int sockfd) {
    EntriesHeld hold;
    for (Entry &e : entries)
        if (e.fd == sockfd) e = Entry();
}

void confirmDeadline(int sockfd) {
    {
        EntriesHeld hold;
        bool unnamed = false;
        for (const Entry &e : entries) unnamed = unnamed || (e.fd == sockfd && e.inode == 0);
        if (!unnamed) return;
    }
    ino_t inode;
    if (!socketInode(sockfd, inode)) return;
    EntriesHeld hold;
    for (Entry &e : entries)
        if (e.fd == sockfd && e.inode == 0) e.inode = inode;
}

Deadline exchangeDeadline(int sockfd) {
    ino_t inode;
    if (socketInode(sockfd, inode)) {
        EntriesHeld hold;
        for (Entry &e : entries) {
            if (e.fd != sockfd) continue;
            if (e.inode == 0) e.inode = inode;  // its request went out without clientSender
            if (e.inode == inode) return e.deadline;
        }
    }
    return newDeadline();
}

bool waitReady(int sockfd, short events, Deadline deadline) {
    if (sockfd < 0) {  // poll would pass over it and wait out the deadline
        errno = EBADF;
        return false;
    }
    for (;;) {
        Deadline left = deadline - nowMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{sockfd, events, 0};
        int n = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) continue;  // the loop head reports the timeout
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return false;
        }
        return true;  // ready, or an error or hang-up that the next call reports
    }
}

// The peer may already have closed; that must end in a failure, not in SIGPIPE killing the host
// program. A peer that takes nothing in holds the write until the deadline.
ssize_t sendAll(int sockfd, const char *text, size_t len, Deadline deadline) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(sockfd, text + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadline == kSocketsOwnDeadline) deadline = exchangeDeadline(sockfd);
            if (!waitReady(sockfd, POLLOUT, deadline)) return -1;
            continue;
        }
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace questa

extern "C" QUESTA_API int questaSetTimeout(int milliseconds) {
    if (milliseconds < 0) {
        questaPrintError("client: timeout of %d ms refused; it must be 0 (the default) or more\n",
                         milliseconds);
        return -1;
    }
    questa::chosenTimeoutMs.store(milliseconds);
    return 0;
}
