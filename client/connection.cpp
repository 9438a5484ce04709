// Opening the TCP connection to a morva server from a host text, with an optional port, within
// the exchange's deadline (which the connected socket then carries into its send and receive).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_console.h"
#include "deadline.h"
#include "questa.h"

namespace {

constexpr const char *kDefaultPort = "3490";

// Node and service parsed out of the caller's host text; both point into own storage.
struct Endpoint {
    char node[NI_MAXHOST] = {};
    char service[8] = {};
};

bool validPort(const char *text) {
    if (*text == '\0' || strlen(text) > 5) return false;
    for (const char *c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    long value = strtol(text, nullptr, 10);
    return value >= 1 && value <= 65535;
}

bool copyPart(char *dst, size_t size, const char *src, size_t len) {
    if (len >= size) return false;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

// "host", "host:port", "[v6]:port", "[v6]" and a bare IPv6 address (two colons or more, which
// cannot carry a port without brackets).
bool splitHost(const char *text, Endpoint &ep) {
    const char *port = kDefaultPort;
    bool ok;
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (close == nullptr) return false;
        if (close[1] == ':')
            port = close + 2;
        else if (close[1] != '\0')
            return false;
        ok = copyPart(ep.node, sizeof ep.node, text + 1, close - text - 1);
    } else {
        const char *colon = strchr(text, ':');
        if (colon != nullptr && strchr(colon + 1, ':') == nullptr) {
            port = colon + 1;
            ok = copyPart(ep.node, sizeof ep.node, text, colon - text);
        } else {
            ok = copyPart(ep.node, sizeof ep.node, text, strlen(text));
        }
    }
    if (!ok || !validPort(port)) return false;
    return copyPart(ep.service, sizeof ep.service, port, strlen(port));
}

// Callers take 0 as a failed connection, so a socket must never land on descriptor 0.
int avoidDescriptorZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

void reportConnected(const struct addrinfo *ai) {
    char text[INET6_ADDRSTRLEN];  // 46 characters, room for either family
    if (inet_ntop(ai->ai_family, getInAddr(ai->ai_addr), text, sizeof text) == nullptr)
        strcpy(text, "?");
    questaProgress("client: connected to %s\n", text);
}

// A blocking connect() bounded by the socket's send timeout, set to what is left of the
// deadline (the system ends the wait with EINPROGRESS then). Blocking, the request follows the
// connection at once, which saves the server a wait for it. An interrupted connect goes on in
// the background: it is then waited for until the deadline. False with errno set.
bool connectWithin(int fd, const struct addrinfo *ai, questa::Deadline deadline) {
    questa::Deadline left = deadline - questa::nowMs();
    if (left <= 0) {
        errno = ETIMEDOUT;
        return false;
    }
    struct timeval limit {};
    limit.tv_sec = static_cast<time_t>(left / 1000);
    limit.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) return false;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) return true;
    if (errno == EINPROGRESS) {  // the send timeout ran out
        errno = ETIMEDOUT;
        return false;
    }
    if (errno != EINTR) return false;
    if (!questa::waitReady(fd, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) return false;
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

int connectFirst(const struct addrinfo *ai, questa::Deadline deadline) {
    int fd =
        avoidDescriptorZero(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd < 0) {
        questaReportError("client: socket\n");
        return -1;
    }
    questaProgress("client:Abrindo socket %d\n", fd);
    // Known before connect: nothing then stands between the connection and the request.
    questa::keepDeadline(fd, deadline);
    struct linger lingering = {0, 1};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering) < 0) {
        questaReportError("setsockopt(SO_LINGER) failed");
        questa::forgetDeadline(fd);
        close(fd);
        return -1;
    }
    if (!connectWithin(fd, ai, deadline)) {
        int saved = errno;  // the reason stays for the caller
        questaReportError("client: could not connect to socket\n");
        questa::forgetDeadline(fd);
        close(fd);
        errno = saved;
        return -1;
    }
    reportConnected(ai);
    return fd;
}

}  // namespace

extern "C" QUESTA_API int connectToServer(const char *host) {
    Endpoint ep;
    if (host == nullptr || !splitHost(host, ep)) {
        questaPrintError("client: bad host text '%s' (host, host:port or [address]:port)\n",
                         host == nullptr ? "(null)" : host);
        return -1;
    }
    // The name lookup runs before the clock starts: the resolver keeps its own time limits.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    int rv = getaddrinfo(ep.node, ep.service, &hints, &list);
    if (rv != 0) {
        questaPrintError("getaddrinfo error: %s\n", gai_strerror(rv));
        return -1;
    }
    if (list == nullptr) {
        questaPrintError("client: could not connect to server\n");
        return -1;
    }
    // Only the first address is tried: a name whose first address does not answer fails.
    const questa::Deadline deadline = questa::newDeadline();
    int fd = connectFirst(list, deadline);
    int saved = errno;
    freeaddrinfo(list);
    errno = saved;
    return fd;
}
