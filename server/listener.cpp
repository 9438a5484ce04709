// Listening socket: bound to the server's port on the wildcard address of the first family
// that binds.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "listener.h"
#include "settings.h"
#include "console.h"

// Creates and binds one candidate; -1 when this candidate cannot be used.
static int bindCandidate(const struct addrinfo *p) {
    int sockfd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (sockfd == -1) {
        reportError("morva: socket");
        return -1;
    }
    printf("server:abrindo o socket principal: %d\n", sockfd);
    int yes = 1;
    // Has to come before bind to have effect: it lets a restarted server bind while old
    // connections on the port are still in TIME_WAIT.
    if (setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == -1) {
        reportError("setsockopt(SO_REUSEADDR) failed");
        // Ends the whole process, whereas a failed socket or bind only moves on to the next
        // candidate.
        exit(1);
    }
    if (bind(sockfd, p->ai_addr, p->ai_addrlen) == -1) {
        close(sockfd);
        reportError("morva: bind");
        return -1;
    }
    return sockfd;
}

// Tries the addresses in the order getaddrinfo gives them and stops at the first that binds. The
// caller owns the descriptor and has yet to call listen on it.
int getLocalSocket() {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With a null host, this flag gives the wildcard address; without it, the loopback address
    // would come back.
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo *servinfo = nullptr;
    int stat = getaddrinfo(nullptr, settings.port.c_str(), &hints, &servinfo);
    if (stat != 0) {
        printError("getaddrinfo error: %s\n", gai_strerror(stat));
        return -1;
    }
    int sockfd = -1;
    for (struct addrinfo *p = servinfo; p != nullptr && sockfd == -1; p = p->ai_next)
        sockfd = bindCandidate(p);
    freeaddrinfo(servinfo);
    if (sockfd == -1) printError("morva: could not bind port to any socket.\n");
    return sockfd;
}
