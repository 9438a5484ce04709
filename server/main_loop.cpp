// The serving loop: one connection at a time, read, log, tokenise, execute or reject.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config.h"
#include "console.h"
#include "executor.h"
#include "kept_file.h"
#include "morva.h"

static int openTrafficLogOrExit() {
    int log = open("log.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log == -1) {
        int err = errno;
        printError("%s: server log file failure: %s.\n", strerror(err), "log.txt");
        exit(13);
    }
    return log;
}

static void announceBoundPort(int sockfd) {
    struct sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    if (getsockname(sockfd, reinterpret_cast<struct sockaddr *>(&addr), &len) == -1) return;
    int port = addr.ss_family == AF_INET
                   ? ntohs(reinterpret_cast<struct sockaddr_in *>(&addr)->sin_port)
                   : ntohs(reinterpret_cast<struct sockaddr_in6 *>(&addr)->sin6_port);
    printf("morva: listening on port %d\n", port);
}

static int listenOrExit() {
    int sockfd = getLocalSocket();
    if (sockfd < 0) exit(1);
    if (listen(sockfd, 10) == -1) {
        reportError("listen");
        exit(1);
    }
    printf("morva: waiting calls...\n");
    if (serverConfig.announcePort) announceBoundPort(sockfd);
    return sockfd;
}

// IN record: address, time as ctime gives it (with its line feed), the request as read.
static void logRequest(int log, const char *address, const char *request) {
    time_t td = time(nullptr);
    // ctime_r gives ctime's text without re-reading the zone file for every record.
    char when[32] = {};
    ctime_r(&td, when);
    struct iovec record[] = {
        {const_cast<char *>("IN~"), 3},
        {const_cast<char *>(address), strlen(address)},
        {const_cast<char *>("~"), 1},
        {when, strlen(when)},
        {const_cast<char *>("~"), 1},
        {const_cast<char *>(request), strlen(request)},
    };
    if (writev(log, record, 6) < 0) {
        reportError("morva: log.txt");
        // A log that refuses records (made immutable, say) may refuse the reply writer's kept
        // handle too: it opens the name again and fails before the reply, if it is to fail.
        keptFilesDistrust();
    }
}

static void rejectRequest(int8_t tokensFound) {
    switch (tokensFound) {
        case -1:
            printf("morva: invalid string. Try '<IP>/comedi_function/par1/par2/par3...'\n");
            break;
        case -2:
            printf("morva: first argument of sent message must be GET\n");
            break;
        default:
            printf("morva: there must be a valid comedi function\n");
            break;
    }
}

void serve() {
    int log = openTrafficLogOrExit();
    char buffer[kBufferSize] = {};
    char *params[kParamCount] = {};
    char IPv6String[INET6_ADDRSTRLEN] = {};
    signal(SIGPIPE, SIG_IGN);  // a peer that has gone never ends the server
    boardInit(serverConfig.simulate);
    int sockfd = listenOrExit();
    // Accepted connections inherit TCP_NODELAY from the listening socket; only where that could
    // not be set is it set on each connection.
    const int nodelay = 1;
    bool inheritsNodelay =
        setsockopt(sockfd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) == 0;

    for (;;) {
        fflush(stdout);
        struct sockaddr_storage client_addr {};
        socklen_t sin_size = sizeof client_addr;
        int newSockfd = accept4(sockfd, reinterpret_cast<struct sockaddr *>(&client_addr),
                                &sin_size, SOCK_CLOEXEC);
        printf("Abrindo socket secundario %d\n", newSockfd);
        if (newSockfd == -1) {
            reportError("accept");
            continue;
        }
        if (!inheritsNodelay)
            setsockopt(newSockfd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        inet_ntop(client_addr.ss_family,
                  getInAddr(reinterpret_cast<struct sockaddr *>(&client_addr)), IPv6String,
                  sizeof IPv6String);
        printf("morva: connected to %s\n", IPv6String);
        if (getClientData(newSockfd, buffer, kBufferSize) < 0) {
            printf("morva: no data was sent\n");
            close(newSockfd);
            continue;
        }
        logRequest(log, IPv6String, buffer);
        // Entries past the new request's tokens must never show an earlier request's.
        for (char *&p : params) p = nullptr;
        int8_t tokensFound = static_cast<int8_t>(parser(buffer, kParamCount, params));
        if (tokensFound >= 0) {
            execComedi(newSockfd, params);
        } else {
            rejectRequest(tokensFound);
            close(newSockfd);
        }
    }
}
