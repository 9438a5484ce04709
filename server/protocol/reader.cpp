// Request reader: gathers a connection's bytes until they make a complete request.
#include "reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "console.h"
#include "protocol.h"
#include "settings.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of "HTTP/<digits>.<digits>" at p (within end), 0 when there is none.
std::size_t versionAt(const char *p, const char *end) {
    if (end - p < 8 || memcmp(p, "HTTP/", 5) != 0) return 0;
    const char *q = p + 5;
    const char *digits = q;
    while (q < end && isDigit(*q)) ++q;
    if (q == digits || q >= end || *q != '.') return 0;
    digits = ++q;
    while (q < end && isDigit(*q)) ++q;
    return q == digits ? 0 : static_cast<std::size_t>(q - p);
}

// The end of the blank line ("\n\n" or "\n\r\n") at or after p that ends a header block, or
// null when there is none yet.
const char *blankLineEnd(const char *p, const char *end) {
    for (; p < end; ++p) {
        if (*p != '\n') continue;
        if (p + 1 < end && p[1] == '\n') return p + 2;
        if (p + 2 < end && p[1] == '\r' && p[2] == '\n') return p + 3;
    }
    return nullptr;
}

bool blankLineAfter(const char *p, const char *end) { return blankLineEnd(p, end) != nullptr; }

// Where the version of the request line ends, or null when the text has none (yet).
const char *versionEnd(const char *text, const char *end) {
    for (const char *p = text; p < end; ++p) {
        if (*p == '\n' || *p == '\0') return nullptr;
        bool tokenStart = p == text || p[-1] == ' ' || p[-1] == '/';
        std::size_t version = tokenStart ? versionAt(p, end) : 0;
        if (version != 0) return p + version;
    }
    return nullptr;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameWord(const char *p, const char *end, const char *word) {
    std::size_t n = strlen(word);
    if (static_cast<std::size_t>(end - p) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lower(p[i]) != word[i]) return false;
    return true;
}

// The "Connection" headers of a header block (lines between from and end): whether they list
// keep-alive, and whether they list close.
void connectionTokens(const char *from, const char *end, bool &keepAlive, bool &close) {
    while (from < end) {
        const char *eol = static_cast<const char *>(memchr(from, '\n', static_cast<std::size_t>(end - from)));
        if (eol == nullptr) eol = end;
        const char *lineEnd = eol > from && eol[-1] == '\r' ? eol - 1 : eol;
        const char *colon = static_cast<const char *>(memchr(from, ':', static_cast<std::size_t>(lineEnd - from)));
        if (colon != nullptr && sameWord(from, colon, "connection")) {
            const char *p = colon + 1;
            while (p < lineEnd) {
                while (p < lineEnd && (*p == ' ' || *p == '\t' || *p == ',')) ++p;
                const char *word = p;
                while (p < lineEnd && *p != ',' && *p != ' ' && *p != '\t') ++p;
                if (sameWord(word, p, "keep-alive")) keepAlive = true;
                if (sameWord(word, p, "close")) close = true;
            }
        }
        from = eol + 1;
    }
}

}  // namespace

bool requestLineEnded(const char *text, std::size_t length, bool versionMayEnd) {
    const char *end = text + length;
    if (memchr(text, '\0', length) != nullptr) return true;
    for (const char *p = text; p < end; ++p) {
        if (*p == '\n') return true;  // a line end before any version
        bool tokenStart = p == text || p[-1] == ' ' || p[-1] == '/';
        std::size_t version = tokenStart ? versionAt(p, end) : 0;
        if (version == 0) continue;
        const char *after = p + version;
        if (after == end) return versionMayEnd;  // what the client library sends
        if (*after != '\r' && *after != '\n') return true;
        return blankLineAfter(after, end);
    }
    return false;
}

SessionRequest sessionRequest(const char *text, std::size_t length) {
    SessionRequest result;
    const char *end = text + length;
    const char *after = versionEnd(text, end);
    if (after == nullptr || after == end || (*after != '\r' && *after != '\n')) return result;
    result.headerBlockBegun = true;
    const char *blank = blankLineEnd(after, end);
    if (blank == nullptr) return result;
    bool keepAlive = false, close = false;
    connectionTokens(after, blank, keepAlive, close);
    result.headerBlock = true;
    result.keepAlive = keepAlive && !close;
    result.length = static_cast<std::size_t>(blank - text);
    return result;
}

void RequestReader::start(char *buf, int size, std::int64_t nowMs, int timeoutMs) {
    buffer = buf;
    lim = size;
    capacity = static_cast<std::size_t>(std::min(lim, kBufferSize) - 1);
    // What the tokeniser and the log may read as text; a header block past it is only ever
    // read by its length.
    memset(buffer, 0, capacity + 1);
    kept = 0;
    received = 0;
    phase = Reading;
    error = 0;
    deadlineMs = nowMs + timeoutMs;
    lastByteMs = nowMs;
    drainStartMs = 0;
    inSession = false;
}

void RequestReader::startWith(char *buf, int size, const char *early, std::size_t count,
                              std::int64_t nowMs, int timeoutMs) {
    start(buf, size, nowMs, timeoutMs);
    inSession = true;
    if (count == 0) return;
    memcpy(buffer, early, count);
    kept = count;
    received = count;
    if (kept >= capacity) extendForHeaderBlock();
    if (kept > capacity) {  // more than this request may take: the rest is dropped
        memset(buffer + capacity, 0, kept - capacity);
        kept = capacity;
    }
    if (lineEnded()) phase = Complete;
}

// The first kBufferSize - 1 bytes are a request as it has always been read. Only a request whose
// request line has ended with a version and a line end goes on, to read its header block whole.
void RequestReader::extendForHeaderBlock() {
    if (capacity == static_cast<std::size_t>(lim - 1) || settings.plainReplies) return;
    if (sessionRequest(buffer, kept).headerBlockBegun) capacity = static_cast<std::size_t>(lim - 1);
}

bool RequestReader::lineEnded() const { return requestLineEnded(buffer, kept, !inSession); }

void RequestReader::readAvailable(int fd, std::int64_t nowMs) {
    char scratch[4096];
    std::size_t dropped = 0;
    while (waiting() && dropped < kDrainPerCall) {
        bool draining = phase == Draining;
        std::size_t room = draining ? sizeof scratch : capacity - kept;
        char *into = draining ? scratch : buffer + kept;
        ssize_t n = recv(fd, into, room, MSG_DONTWAIT);
        if (n > 0) {
            received += static_cast<std::uint64_t>(n);
            lastByteMs = nowMs;
            if (draining) {
                dropped += static_cast<std::size_t>(n);
                if (received - kept >= kDrainMaxBytes) phase = Complete;
            } else {
                kept += static_cast<std::size_t>(n);
                if (kept == capacity) extendForHeaderBlock();
                // A full buffer may hold only the beginning of what the client sends: the rest
                // is read and dropped, so that closing the connection does not reset it.
                // A session's pipelined requests may fill it too: the first one is complete
                // and the rest is the next one's.
                if (kept == capacity &&
                    (settings.plainReplies || !sessionRequest(buffer, kept).keepAlive)) {
                    phase = Draining;
                    drainStartMs = nowMs;
                } else if (lineEnded()) {
                    phase = Complete;
                }
            }
            // A short read took everything there was: wait for the next readiness.
            if (waiting() && static_cast<std::size_t>(n) < room) return;
            continue;
        }
        if (n == 0) {
            phase = Complete;  // the client closed its side: what came is the request
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (draining) {
            phase = Complete;  // the request is whole; only the excess is lost
        } else {
            error = errno;
            phase = Failed;
        }
    }
}

void RequestReader::checkTime(std::int64_t nowMs) {
    if (phase == Reading) {
        if (nowMs >= deadlineMs)
            phase = Expired;
        else if (kept > 0 && nowMs - lastByteMs >= kRequestPauseMs)
            phase = Complete;
    } else if (phase == Draining) {
        if (nowMs - lastByteMs >= kDrainGapMs || nowMs - drainStartMs >= kDrainMaxMs ||
            nowMs >= deadlineMs)
            phase = Complete;
    }
}

std::int64_t RequestReader::nextWakeMs() const {
    std::int64_t wake = INT64_MAX;
    if (phase == Reading) {
        wake = deadlineMs;
        if (kept > 0 && lastByteMs + kRequestPauseMs < wake) wake = lastByteMs + kRequestPauseMs;
    } else if (phase == Draining) {
        wake = deadlineMs;
        if (lastByteMs + kDrainGapMs < wake) wake = lastByteMs + kDrainGapMs;
        if (drainStartMs + kDrainMaxMs < wake) wake = drainStartMs + kDrainMaxMs;
    }
    return wake;
}

int getClientData(int newSockfd, char *buff, int lim) {
    RequestReader reader;
    std::int64_t now = monotonicMs();
    reader.start(buff, lim, now, settings.readTimeoutMs);
    memset(buff, 0, static_cast<std::size_t>(lim));  // all of it, whatever lim is
    reader.readAvailable(newSockfd, now);
    while (reader.waiting()) {
        std::int64_t wait = reader.nextWakeMs() - now;
        struct pollfd pfd = {newSockfd, POLLIN, 0};
        poll(&pfd, 1, wait < 0 ? 0 : wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
        now = monotonicMs();
        reader.readAvailable(newSockfd, now);
        reader.checkTime(now);
    }
    if (reader.phase == RequestReader::Failed) {
        reportErrno("read", reader.error);
        return -1;
    }
    if (reader.phase == RequestReader::Expired) return -1;
    trace("morva: number of bytes received: %llu\n",
          static_cast<unsigned long long>(reader.received));
    return 0;
}
