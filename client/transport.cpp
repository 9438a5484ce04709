// One exchange with the server: sending the request, reading the reply to the end of the
// connection within the exchange's deadline and a size limit, and splitting it into status and
// message text.
// A failure is reported and returned, never ended the process with: the host program loaded
// this library and owns its own fate.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client_console.h"
#include "deadline.h"
#include "questa.h"

namespace {

constexpr size_t kKeep = QUESTA_BUFFER_SIZE - 1;  // characters a reply buffer can hold
// Longer than any reply of the server, set-up programs' output ahead of it included (a few
// lines); a peer that sends without end is not read for ever.
constexpr size_t kMaxReply = 16 * 1024 * 1024;
constexpr std::string_view kStatusLine = "HTTP/1.0 200 OK";
constexpr std::string_view kRequestHead = "GET /";
constexpr std::string_view kRequestTail = " HTTP/1.1";

// What is kept of a reply while it streams in: its first kKeep bytes and, once the status line
// shows up, the framed reply from there on. Program output of unbounded length ahead of the
// reply therefore costs no memory, and the reply behind it is not lost.
class ReplyCollector {
   public:
    void add(const char *data, size_t len) {
        total_ += len;
        append(head_, headLen_, data, len);
        if (frameFound_) {
            append(frame_, frameLen_, data, len);
            return;
        }
        scanForStatusLine(data, len);
    }

    // The reply as it is handed to the caller (not terminated; at most kKeep bytes).
    std::string_view result() const {
        if (total_ > kKeep && frameFound_) return {frame_, frameLen_};
        return {head_, headLen_};
    }

    size_t total() const { return total_; }

   private:
    static void append(char *dst, size_t &dstLen, const char *data, size_t len) {
        size_t room = kKeep - dstLen;
        size_t n = len < room ? len : room;
        memcpy(dst + dstLen, data, n);
        dstLen += n;
    }

    // The status line may be split across reads, so the last bytes of the previous read are
    // searched together with the new ones.
    void scanForStatusLine(const char *data, size_t len) {
        while (len > 0) {
            size_t take = len < kWindowRoom ? len : kWindowRoom;
            memcpy(window_ + windowLen_, data, take);
            windowLen_ += take;
            data += take;
            len -= take;
            std::string_view seen(window_, windowLen_);
            size_t at = seen.find(kStatusLine);
            if (at != std::string_view::npos) {
                frameFound_ = true;
                append(frame_, frameLen_, window_ + at, windowLen_ - at);
                append(frame_, frameLen_, data, len);
                return;
            }
            size_t carry = kStatusLine.size() - 1;
            if (windowLen_ > carry) {
                memmove(window_, window_ + windowLen_ - carry, carry);
                windowLen_ = carry;
            }
        }
    }

    static constexpr size_t kWindowRoom = 4096;
    char head_[kKeep] = {};
    size_t headLen_ = 0;
    char frame_[kKeep] = {};
    size_t frameLen_ = 0;
    bool frameFound_ = false;
    char window_[kWindowRoom + kStatusLine.size()] = {};
    size_t windowLen_ = 0;
    size_t total_ = 0;
};

// The status token at text: the status in decimal (white space ahead of it skipped), then the
// two line feeds that end the token. False when the token is cut short or holds no digits: such
// a reply says nothing of the outcome.
bool readStatusToken(const char *text, int &status) {
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    const char *digits = text;
    long value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text)
        value = value < INT_MAX ? value * 10 + (*text - '0') : INT_MAX;
    if (text == digits || text[0] != '\n' || text[1] != '\n') return false;
    status = value < INT_MAX ? static_cast<int>(value) : INT_MAX;
    return true;
}

// Reports a failed read of the reply, for error, and gives clientReceiver's failure result.
int readFailed(int error) {
    errno = error;
    questaReportError("read");
    return -1;
}

}  // namespace

extern "C" QUESTA_API int clientSender(int sockfd, const char *path) {
    if (path == nullptr) path = "";
    size_t pathLen = strlen(path);
    size_t len = kRequestHead.size() + pathLen + kRequestTail.size();
    // At least the usual 1024 bytes; a longer path gets a buffer sized to it and goes out whole.
    size_t size = len + 1 > QUESTA_BUFFER_SIZE ? len + 1 : QUESTA_BUFFER_SIZE;
    char *sendBuffer = static_cast<char *>(calloc(size, 1));
    if (sendBuffer == nullptr) {
        puts("clientSender: Not enough space to allocate sendBuffer");
        return -1;
    }
    memcpy(sendBuffer, kRequestHead.data(), kRequestHead.size());
    memcpy(sendBuffer + kRequestHead.size(), path, pathLen);
    memcpy(sendBuffer + kRequestHead.size() + pathLen, kRequestTail.data(), kRequestTail.size());
    ssize_t sent = questa::sendAll(sockfd, sendBuffer, len, questa::kSocketsOwnDeadline);
    int saved = errno;
    if (sent >= 0) questa::confirmDeadline(sockfd);
    free(sendBuffer);
    if (sent < 0) {
        errno = saved;
        questaReportError("client: write");
        return -1;
    }
    return static_cast<int>(sent);
}

extern "C" QUESTA_API int clientReceiver(int sockfd, char *reply) {
    memset(reply, 0, QUESTA_BUFFER_SIZE);
    const questa::Deadline deadline = questa::exchangeDeadline(sockfd);
    // About 4 KiB on the stack; no allocation, so nothing can throw across the C boundary.
    ReplyCollector collected;
    char chunk[QUESTA_BUFFER_SIZE];
    // Once the reply has begun, what follows (its end, most often) is usually there already:
    // it is read before waiting.
    bool begun = false;
    for (;;) {
        // Checked before every read: while data keeps coming, nothing below waits, and no wait
        // would look at the clock.
        if (questa::nowMs() >= deadline) return readFailed(ETIMEDOUT);
        ssize_t n = begun ? recv(sockfd, chunk, sizeof chunk, MSG_DONTWAIT) : -1;
        if (n < 0 && (!begun || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            n = -1;
            if (questa::waitReady(sockfd, POLLIN, deadline)) n = read(sockfd, chunk, sizeof chunk);
        }
        if (n == 0) break;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // A reply cut short (reset, deadline) is no reply: what came of it is dropped.
        if (n < 0) return readFailed(errno);
        collected.add(chunk, static_cast<size_t>(n));
        if (collected.total() > kMaxReply) return readFailed(EMSGSIZE);
        begun = true;
    }
    if (collected.total() == 0) return 0;
    std::string_view kept = collected.result();
    memcpy(reply, kept.data(), kept.size());
    return 1;
}

extern "C" QUESTA_API int checkCmdStatus(const char *reply, char *msg) {
    memset(msg, 0, QUESTA_BUFFER_SIZE);
    const char *http = strstr(reply, "HTTP");
    if (http == nullptr) {
        strncpy(msg, reply, kKeep);
        return 0;
    }
    // The line feed ending the status line, so that program output printed ahead of the reply
    // does not shift where status and message are read.
    const char *anchor = strchr(http, '\n');
    if (anchor == nullptr) return -1;
    questaProgressLine("depois do assinalamento do ponteiro pro returnStatusChar");
    size_t after = strlen(anchor);  // bytes from the anchor to the end of the text
    int status = 0;
    if (after < 2 || !readStatusToken(anchor + 2, status)) return -1;
    if (after > 5) {
        const char *text = anchor + 5;
        size_t len = strcspn(text, "\n");
        memcpy(msg, text, len < kKeep ? len : kKeep);
    }
    return status;
}
