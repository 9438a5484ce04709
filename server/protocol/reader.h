// Request reader: gathers a connection's bytes until they make a complete request, without
// waiting on the connection, so that no client can hold the server.
#pragma once

#include <cstddef>
#include <cstdint>

// A request is complete at the end of its request line ("HTTP/<version>" with nothing or a
// header block ending in a blank line after it, or a line feed without a version), at a NUL
// byte, when the client closes its side, after a pause of kRequestPauseMs with no byte (a client
// that sent its whole request without a line end), or when it has filled what it may take:
// kBufferSize - 1 bytes, or the whole buffer for a header block. What comes after that is read
// and dropped while it keeps coming (gaps under kDrainGapMs), for at most kDrainMaxMs or
// kDrainMaxBytes.
constexpr int kRequestPauseMs = 200;
constexpr int kDrainGapMs = 50;
constexpr int kDrainMaxMs = 1000;
constexpr std::uint64_t kDrainMaxBytes = 1 << 20;
// At most this much is read and dropped in one call of readAvailable: a connection that floods
// gets its turn like the others, and the rest is read at the next.
constexpr std::size_t kDrainPerCall = 64 * 1024;

struct RequestReader {
    enum Phase { Reading, Draining, Complete, Failed, Expired };

    char *buffer = nullptr;  // lim bytes; the first kBufferSize zero-filled by start()
    int lim = 0;
    // Bytes the request may take: kBufferSize - 1, as the protocol has always read it, or up to
    // lim - 1 once its request line has shown a header block.
    std::size_t capacity = 0;
    std::size_t kept = 0;         // bytes in buffer: the request, at most capacity
    std::uint64_t received = 0;   // every byte read, dropped ones included
    Phase phase = Reading;
    int error = 0;                // errno of a failed read
    std::int64_t deadlineMs = 0;  // the whole request must be complete by then
    std::int64_t lastByteMs = 0;
    std::int64_t drainStartMs = 0;
    // A session's next request: one that stops right after its version is not taken as whole
    // at once, since a pipelined request may be cut there by the packets it came in; its header
    // block (or the pause) completes it.
    bool inSession = false;

    void start(char *buf, int size, std::int64_t nowMs, int timeoutMs);
    // Starts with bytes that came with an earlier request of the same session (fewer than
    // size); they count as received now.
    void startWith(char *buf, int size, const char *early, std::size_t count, std::int64_t nowMs,
                   int timeoutMs);
    // Reads what has arrived, without waiting; stops when nothing more is there for now, the
    // request is complete (or the read failed), or kDrainPerCall bytes were dropped.
    void readAvailable(int fd, std::int64_t nowMs);
    // Moves on with time: pause, end of draining, deadline.
    void checkTime(std::int64_t nowMs);
    // When checkTime has something to do next; INT64_MAX when nothing.
    std::int64_t nextWakeMs() const;
    bool waiting() const { return phase == Reading || phase == Draining; }

   private:
    void extendForHeaderBlock();
    bool lineEnded() const;
};

// True when text (length bytes) holds a complete request line by the rules above; with
// versionMayEnd false, a text that ends right after its version is not one yet.
bool requestLineEnded(const char *text, std::size_t length, bool versionMayEnd = true);

// The header block of a request: its request line with a version and a line end, then header
// lines (possibly none) ended by a blank line. Such a request is answered in the HTTP form; it
// asks for a session when its "Connection" header lists "keep-alive" (and not "close").
// length: the request's bytes up to and including that blank line; what follows is the next
// request's.
struct SessionRequest {
    bool headerBlock = false;
    bool headerBlockBegun = false;  // the request line ended with a version and a line end
    bool keepAlive = false;
    std::size_t length = 0;
};
SessionRequest sessionRequest(const char *text, std::size_t length);

// Reads one request into buff (lim bytes, zero-filled; at most lim - 1 characters), waiting for
// it at most the read timeout; 0 when a request (possibly empty) was read, -1 when a read failed
// or no request came in time.
int getClientData(int newSockfd, char *buff, int lim);
