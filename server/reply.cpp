// Reply writer: header, status token and message in one write, then the OUT record and close.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "console.h"
#include "executor.h"
#include "kept_file.h"
#include "morva.h"

const char *const htmlHeader = "HTTP/1.0 200 OK\n\n";

int sendMsgClosedSock = -1;

// The reply writer's own handle on the traffic log, opened by name for every reply (kept open
// between replies while nothing changed the file), so a log that went away is noticed at once.
static KeptFile replyLog = {"log.txt", O_WRONLY | O_APPEND | O_CREAT, false};

static int openTrafficLog() {
    int fd = keptOpen(replyLog);
    if (fd == -1) {
        int err = errno;
        printf("Erro no log.txt\n");
        printError("%s: server log file failure: %s.\n", strerror(err), "log.txt");
        exit(13);
    }
    return fd;
}

// OUT record: time as ctime gives it (with its line feed), the reply, a line feed. A record that
// a kept handle could not take is written through the name opened again, which decides between
// a record and the end of the server.
static void logReply(int log, const std::string &reply) {
    time_t td = time(nullptr);
    // ctime_r gives ctime's text without re-reading the zone file for every record.
    char when[32] = {};
    ctime_r(&td, when);
    struct iovec record[] = {
        {const_cast<char *>("OUT~"), 4},
        {when, strlen(when)},
        {const_cast<char *>("~"), 1},
        {const_cast<char *>(reply.data()), reply.size()},
        {const_cast<char *>("\n"), 1},
    };
    ssize_t written = writev(log, record, 5);
    if (written < 0 && replyLog.reused) {
        keptForget(replyLog);
        written = writev(openTrafficLog(), record, 5);
    }
    if (written < 0) reportError("server: log.txt");
}

int sendMsg(const char *onStatus, const char *msg, int sock, int size) {
    int log = openTrafficLog();
    size_t msgLen = strnlen(msg, size < 0 ? 0 : static_cast<size_t>(size));
    std::string sendBuffer;
    sendBuffer.reserve(strlen(htmlHeader) + strlen(onStatus) + msgLen);
    sendBuffer += htmlHeader;
    sendBuffer += onStatus;
    sendBuffer.append(msg, msgLen);

    // MSG_MORE holds the reply in the socket until shutdown sends it with the end of the
    // connection: one segment, and the client is woken once for both. shutdown, not close
    // alone: close would reset the connection instead, dropping the held reply, when the client
    // sent more than was read, and would not end it while a set-up command's program still
    // holds the socket.
    ssize_t sentBytes =
        send(sock, sendBuffer.data(), sendBuffer.size(), MSG_MORE | MSG_NOSIGNAL);
    shutdown(sock, SHUT_WR);
    logReply(log, sendBuffer);  // the same record whatever the write's result
    close(sock);
    sendMsgClosedSock = sock;
    printf("server:fechando socket secundario %d\n", sock);
    keptClose(replyLog);
    return sentBytes < 0 ? -1 : static_cast<int>(sentBytes);
}
