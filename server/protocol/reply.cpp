// Reply writer: header, status token and message in one write, then the OUT record and the end of
// the connection's sending side.
#include "reply.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "http_reply.h"
#include "traffic_log.h"

const char *const htmlHeader = "HTTP/1.0 200 OK\n\n";

int sendPlainReply(const char *onStatus, const char *msg, int sock, int size) {
    logBeforeReply();
    size_t msgLen = strnlen(msg, size < 0 ? 0 : static_cast<size_t>(size));
    size_t headLen = strlen(htmlHeader) + strlen(onStatus);
    std::string sendBuffer;
    sendBuffer.reserve(headLen + msgLen);
    sendBuffer += htmlHeader;
    sendBuffer += onStatus;
    sendBuffer.append(msg, msgLen);

    // MSG_MORE holds the reply in the socket until shutdown sends it with the end of the
    // connection: one segment, and the client is woken once for both. shutdown, not close
    // alone: close would reset the connection instead, dropping the held reply, when the client
    // sent more than was read, and would not end it while a set-up command's program still
    // holds the socket. MSG_DONTWAIT: a client that does not read can never hold the server.
    ssize_t sentBytes = send(sock, sendBuffer.data(), sendBuffer.size(),
                             MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    int sendError = errno;
    shutdown(sock, SHUT_WR);
    logReply(sendBuffer.data(), headLen, sendBuffer.data() + headLen, msgLen);
    trace("server:fechando socket secundario %d\n", sock);
    errno = sendError;
    return sentBytes < 0 ? -1 : static_cast<int>(sentBytes);
}

int sendMsg(const char *onStatus, const char *msg, int sock, int size) {
    int sent = sendPlainReply(onStatus, msg, sock, size);
    int err = errno;
    close(sock);
    errno = err;
    return sent;
}

namespace {

// Replies of pipelined requests waiting for the last one's, by socket; or, owed, the rest of
// replies that a session's socket did not take whole (its client reads more slowly than it sends).
struct PendingReplies {
    int sock;
    std::string bytes;
    bool owed = false;
};
std::vector<PendingReplies> pendingReplies;

PendingReplies *heldFor(int sock) {
    for (PendingReplies &h : pendingReplies)
        if (h.sock == sock) return &h;
    return nullptr;
}

void forget(int sock) {
    pendingReplies.erase(std::remove_if(pendingReplies.begin(), pendingReplies.end(),
                                        [sock](const PendingReplies &h) { return h.sock == sock; }),
                         pendingReplies.end());
}

void sendAllHeld() {
    while (!pendingReplies.empty()) sendHeldReplies(pendingReplies.front().sock);
}

// Sends what is held for sock, then text, in one write; the bytes written of the two together.
// closing: the connection's end follows at once, so the bytes wait in the socket for it (as the
// plain reply's do) and leave with it in one segment. keepRest: what the socket does not take now
// is kept, owed, to be sent as it takes more (sendOwedReplies), and all counts as written.
ssize_t sendAfterHeld(int sock, const std::string &text, size_t &total, bool closing = false,
                      bool keepRest = false) {
    std::string held;
    if (PendingReplies *h = heldFor(sock)) {
        held = std::move(h->bytes);
        forget(sock);
    }
    total = text.size() + held.size();
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (closing ? MSG_MORE : 0);
    ssize_t sent;
    if (held.empty()) {
        sent = send(sock, text.data(), text.size(), flags);
    } else {
        struct iovec iov[2] = {{held.data(), held.size()},
                               {const_cast<char *>(text.data()), text.size()}};
        struct msghdr message {};
        message.msg_iov = iov;
        message.msg_iovlen = text.empty() ? 1 : 2;
        sent = sendmsg(sock, &message, flags);
    }
    int err = errno;
    bool blocked = sent < 0 ? err == EAGAIN || err == EWOULDBLOCK : static_cast<size_t>(sent) < total;
    if (keepRest && blocked) {
        size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
        std::string rest = done < held.size() ? held.substr(done) + text : text.substr(done - held.size());
        pendingReplies.push_back({sock, std::move(rest), true});
        return static_cast<ssize_t>(total);
    }
    errno = err;
    return sent;
}

}  // namespace

void sendHeldReplies(int sock) {
    size_t total = 0;
    if (heldFor(sock) != nullptr) sendAfterHeld(sock, std::string(), total);
}

bool repliesOwed(int sock) {
    const PendingReplies *h = heldFor(sock);
    return h != nullptr && h->owed;
}

int sendOwedReplies(int sock) {
    PendingReplies *h = heldFor(sock);
    if (h == nullptr) return 1;
    ssize_t sent = send(sock, h->bytes.data(), h->bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    h->bytes.erase(0, static_cast<size_t>(sent));
    if (!h->bytes.empty()) return 0;
    forget(sock);
    return 1;
}

void dropHeldReplies(int sock) { forget(sock); }

int sendHttpMsg(int code, const char *onStatus, const char *msg, size_t msgLen, int sock,
                bool keepOpen, bool more) {
    logBeforeReply();
    size_t statusLen = onStatus != nullptr ? strlen(onStatus) : 0;
    std::string sendBuffer;
    sendBuffer.reserve(256 + msgLen);
    appendHttpHead(sendBuffer, code, statusLen + msgLen, keepOpen);
    sendBuffer.append(onStatus != nullptr ? onStatus : "", statusLen);
    size_t headLen = sendBuffer.size();
    sendBuffer.append(msg, msgLen);
    // The replies of a pipeline leave together with the last one's, in one write. The socket's
    // buffer takes them whole unless the client reads more slowly than it sends: the rest of a
    // session's replies is then owed, and the session waits until its client has taken it.
    ssize_t sentBytes;
    size_t total = sendBuffer.size();
    int sendError = 0;
    if (more && keepOpen) {
        static bool atExit = atexit(sendAllHeld) == 0;
        PendingReplies *h = atExit ? heldFor(sock) : nullptr;
        if (h == nullptr && atExit) {
            pendingReplies.push_back({sock, std::string()});
            h = &pendingReplies.back();
        }
        if (h != nullptr) {
            h->bytes += sendBuffer;
            sentBytes = static_cast<ssize_t>(sendBuffer.size());
        } else {
            sentBytes = sendAfterHeld(sock, sendBuffer, total, false, true);
            sendError = errno;
        }
    } else {
        sentBytes = sendAfterHeld(sock, sendBuffer, total, !keepOpen, keepOpen);
        sendError = errno;
    }
    if (sentBytes >= 0 && static_cast<size_t>(sentBytes) < total) sendError = EAGAIN;
    // The end of the connection goes out with the reply, before the log record is written: the
    // client has its reply without waiting for the server's file.
    if (!keepOpen) shutdown(sock, SHUT_WR);
    logReply(sendBuffer.data(), headLen, sendBuffer.data() + headLen, msgLen);
    if (!keepOpen) trace("server:fechando socket secundario %d\n", sock);
    if (sentBytes < 0 || static_cast<size_t>(sentBytes) < total) {
        errno = sendError;
        return -1;
    }
    return static_cast<int>(sendBuffer.size());
}

int sendSessionMsg(const char *onStatus, const char *msg, int sock, bool keepOpen, bool more) {
    return sendHttpMsg(httpCodeFor(onStatus), onStatus, msg, strlen(msg), sock, keepOpen, more);
}
