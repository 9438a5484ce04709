// Reply writer: header, status token and message in one write, then the OUT record and close.
#include "reply.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "protocol.h"
#include "server_files.h"

const char *const htmlHeader = "HTTP/1.0 200 OK\n\n";

int sendMsg(const char *onStatus, const char *msg, int sock, int size) {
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
    close(sock);
    trace("server:fechando socket secundario %d\n", sock);
    errno = sendError;
    return sentBytes < 0 ? -1 : static_cast<int>(sentBytes);
}

int sendSessionMsg(const char *onStatus, const char *msg, int sock, bool keepOpen, bool more) {
    logBeforeReply();
    size_t msgLen = strlen(msg);
    bool success = onStatus[0] == '0';
    char head[192];
    int headLen = snprintf(head, sizeof head,
                           "HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                           "Connection: %s\r\n\r\n%s",
                           success ? "200 OK" : "422 Unprocessable Content",
                           strlen(onStatus) + msgLen, keepOpen ? "keep-alive" : "close", onStatus);
    std::string sendBuffer;
    sendBuffer.reserve(static_cast<size_t>(headLen) + msgLen);
    sendBuffer.append(head, static_cast<size_t>(headLen));
    sendBuffer.append(msg, msgLen);
    // The socket's buffer takes a reply whole unless the client has stopped reading while it
    // sends more requests; such a session is ended rather than waited for.
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more && keepOpen ? MSG_MORE : 0);
    ssize_t sentBytes = send(sock, sendBuffer.data(), sendBuffer.size(), flags);
    int sendError = errno;
    if (sentBytes >= 0 && static_cast<size_t>(sentBytes) < sendBuffer.size()) sendError = EAGAIN;
    logReply(sendBuffer.data(), static_cast<size_t>(headLen), sendBuffer.data() + headLen, msgLen);
    if (!keepOpen) {
        shutdown(sock, SHUT_WR);
        close(sock);
        trace("server:fechando socket secundario %d\n", sock);
    }
    if (sentBytes < 0 || static_cast<size_t>(sentBytes) < sendBuffer.size()) {
        errno = sendError;
        return -1;
    }
    return static_cast<int>(sentBytes);
}
