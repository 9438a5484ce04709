// The reply to a request that cannot be served as sent.
#include "bad_request.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "reply.h"
#include "traffic_log.h"

// Builds a plain-text refusal, sends it in one call and then ends the sending side, so that
// nothing can follow it on sock.
int sendBadRequest(int sock, const char *message) {
    logBeforeReply();
    sendHeldReplies(sock);  // the replies of the requests before it go first
    const char *status = "1\n\n";
    std::size_t messageLength = strlen(message);
    char head[160];
    // Only the head and the token go through this fixed buffer; message is appended afterwards, so
    // its length cannot cut it short.
    int headLength = snprintf(head, sizeof head,
                              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                              "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                              strlen(status) + messageLength, status);
    std::string bytes(head, static_cast<std::size_t>(headLength));
    bytes.append(message, messageLength);
    ssize_t sent = send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Kept because the shutdown and the logging below may change errno, which the caller reads
    // after -1.
    int err = errno;
    shutdown(sock, SHUT_WR);
    logReply(head, static_cast<std::size_t>(headLength), message, messageLength);
    errno = err;
    return sent < 0 ? -1 : static_cast<int>(sent);
}
