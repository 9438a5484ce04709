// Listening sockets: by default one, bound to the server's port on the wildcard address of the
// first family that binds; with --listen, one for each address given.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "listener.h"
#include "settings.h"
#include "console.h"

// What binding a candidate says on the console: the protocol's main socket has a line of its
// own; every failure is reported, except where the caller reports it in its own words.
enum class BindLines { MainSocket, FailuresOnly, None };

// A candidate that cannot be given SO_REUSEADDR: nothing can be bound at all.
constexpr int kBindImpossible = -2;

// Creates and binds one candidate; -1 when this candidate cannot be used. v6only: the value of
// IPV6_V6ONLY for an IPv6 socket, or -1 to leave the system's default.
static int bindCandidate(const struct addrinfo *p, int v6only, BindLines lines) {
    bool report = lines != BindLines::None;
    int sockfd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (sockfd == -1) {
        if (report) reportError("morva: socket");
        return -1;
    }
    if (lines == BindLines::MainSocket) printf("server:abrindo o socket principal: %d\n", sockfd);
    int yes = 1;
    if (setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == -1) {
        reportError("setsockopt(SO_REUSEADDR) failed");
        close(sockfd);
        return kBindImpossible;
    }
    if (v6only != -1 && p->ai_family == AF_INET6 &&
        setsockopt(sockfd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == -1) {
        int err = errno;
        close(sockfd);
        if (report) reportErrno("morva: setsockopt(IPV6_V6ONLY)", err);
        errno = err;
        return -1;
    }
    if (bind(sockfd, p->ai_addr, p->ai_addrlen) == -1) {
        int err = errno;
        close(sockfd);
        if (report) reportErrno("morva: bind", err);
        errno = err;
        return -1;
    }
    return sockfd;
}

int getLocalSocket() {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo *servinfo = nullptr;
    int stat = getaddrinfo(nullptr, settings.port.c_str(), &hints, &servinfo);
    if (stat != 0) {
        printError("getaddrinfo error: %s\n", gai_strerror(stat));
        return -1;
    }
    int sockfd = -1;
    for (struct addrinfo *p = servinfo; p != nullptr && sockfd == -1; p = p->ai_next)
        sockfd = bindCandidate(p, -1, BindLines::MainSocket);
    freeaddrinfo(servinfo);
    if (sockfd == kBindImpossible) return -1;
    if (sockfd == -1) printError("morva: could not bind port to any socket.\n");
    return sockfd;
}

bool validPortText(const char *text) {
    if (*text == '\0' || strlen(text) > 5) return false;
    for (const char *c = text; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return atoi(text) <= 65535;
}

// An IPv6 address, with a zone ("fe80::1%eth0") where one is given.
static bool validIPv6(const std::string &host) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *info = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &info) != 0) return false;
    freeaddrinfo(info);
    return true;
}

// Splits ADDRESS[:PORT] into its address and port texts.
static bool splitListenText(const std::string &text, std::string &host, std::string &port,
                            bool &bracketed) {
    bracketed = !text.empty() && text[0] == '[';
    size_t portColon = std::string::npos;
    if (bracketed) {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            portColon = close + 1;
        }
    } else if (text.find(':') == text.rfind(':')) {  // no colon, or one before the port
        portColon = text.find(':');
        host = text.substr(0, portColon);
    } else {
        host = text;  // a bare IPv6 address: no port can follow it
    }
    port = portColon == std::string::npos ? "" : text.substr(portColon + 1);
    return portColon == std::string::npos || validPortText(port.c_str());
}

bool parseListenAddress(const char *text, ListenAddress &out, std::string &why) {
    std::string host, port;
    bool bracketed = false;
    why = std::string("invalid listen address '") + text + "'";
    if (!splitListenText(text, host, port, bracketed)) {
        why += " (ADDRESS, ADDRESS:PORT, [IPv6]:PORT or *:PORT, port at most 65535)";
        return false;
    }
    struct in_addr v4;
    if (host == "*" && !bracketed) {
        out.family = AF_UNSPEC;
        host.clear();
    } else if (!bracketed && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        out.family = AF_INET;
    } else if (host.find(':') != std::string::npos && validIPv6(host)) {
        out.family = AF_INET6;
    } else {
        why += " (not a numeric IPv4 or IPv6 address, nor *)";
        return false;
    }
    out.text = text;
    out.host = host;
    out.port = port;
    return true;
}

namespace {

std::string effectivePort(const ListenAddress &a) { return a.port.empty() ? settings.port : a.port; }

bool isIPv6Wildcard(const ListenAddress &a) {
    if (a.family != AF_INET6) return false;
    struct in6_addr addr;
    return inet_pton(AF_INET6, a.host.c_str(), &addr) == 1 && IN6_IS_ADDR_UNSPECIFIED(&addr);
}

// An IPv6 wildcard also takes IPv4 peers, unless an IPv4 address of the same port is listed: it
// would then hold the port that the IPv4 listener needs.
int v6onlyFor(const ListenAddress &a) {
    if (a.family == AF_INET6 && !isIPv6Wildcard(a)) return 1;
    for (const ListenAddress &other : settings.listen)
        if (other.family == AF_INET && effectivePort(other) == effectivePort(a)) return 1;
    return 0;
}

int bindOne(const ListenAddress &a, const std::string &port, int v6only, BindLines lines) {
    struct addrinfo hints {};
    hints.ai_family = a.family == AF_UNSPEC ? AF_INET6 : a.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo *info = nullptr;
    const char *host = a.family == AF_UNSPEC ? nullptr : a.host.c_str();
    int stat = getaddrinfo(host, port.c_str(), &hints, &info);
    if (stat != 0) {
        if (lines != BindLines::None) printError("getaddrinfo error: %s\n", gai_strerror(stat));
        errno = EINVAL;
        return -1;
    }
    int fd = bindCandidate(info, v6only, lines);
    freeaddrinfo(info);
    if (fd == -1 && a.family == AF_UNSPEC && errno == EAFNOSUPPORT) {
        // "*" on a host without IPv6: the IPv4 wildcard.
        hints.ai_family = AF_INET;
        if (getaddrinfo(nullptr, port.c_str(), &hints, &info) != 0) return -1;
        fd = bindCandidate(info, -1, lines);
        freeaddrinfo(info);
    }
    return fd;
}

}  // namespace

int boundPort(int fd) {
    struct sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == -1) return -1;
    return addr.ss_family == AF_INET
               ? ntohs(reinterpret_cast<struct sockaddr_in *>(&addr)->sin_port)
               : ntohs(reinterpret_cast<struct sockaddr_in6 *>(&addr)->sin6_port);
}

bool getListenSockets(std::vector<int> &fds) {
    if (settings.listen.empty()) {
        int fd = getLocalSocket();
        if (fd != -1) fds.push_back(fd);
        return fd != -1;
    }
    std::string anyPort;  // the port that the first listener asking for port 0 was given
    for (const ListenAddress &a : settings.listen) {
        std::string port = effectivePort(a);
        if (port == "0" && !anyPort.empty()) port = anyPort;
        int fd = bindOne(a, port, v6onlyFor(a), BindLines::MainSocket);
        if (fd == -1) {
            printError("morva: could not bind %s (port %s)\n", a.text.c_str(), port.c_str());
            for (int open : fds) close(open);
            fds.clear();
            return false;
        }
        if (port == "0") anyPort = std::to_string(boundPort(fd));
        fds.push_back(fd);
    }
    return true;
}

bool getHttpListenSockets(const std::string &port, std::vector<int> &fds) {
    bool anyIPv4 = false;
    for (const ListenAddress &a : settings.listen) anyIPv4 = anyIPv4 || a.family == AF_INET;
    std::vector<std::string> done;  // addresses listed again for another protocol port
    std::string given = port;       // port 0: every address takes what the first was given
    for (const ListenAddress &a : settings.listen) {
        std::string key = std::to_string(a.family) + " " + a.host;
        if (std::find(done.begin(), done.end(), key) != done.end()) continue;
        done.push_back(key);
        int v6only = a.family == AF_INET6 && (!isIPv6Wildcard(a) || anyIPv4) ? 1 : -1;
        if (a.family == AF_INET6 && v6only == -1) v6only = 0;
        int fd = bindOne(a, given, v6only, BindLines::FailuresOnly);
        if (fd == -1) {
            printError("morva: could not bind %s (HTTP port %s)\n", a.text.c_str(), given.c_str());
            for (int open : fds) close(open);
            fds.clear();
            return false;
        }
        if (given == "0") given = std::to_string(boundPort(fd));
        fds.push_back(fd);
    }
    return true;
}

int getHttpWildcardSocket(const std::string &port) {
    ListenAddress everywhere;
    everywhere.text = "*";
    everywhere.family = AF_UNSPEC;
    int fd = bindOne(everywhere, port, 0, BindLines::None);
    return fd < 0 ? -1 : fd;
}

std::string boundAddressText(int fd) {
    struct sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == -1) return "?";
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&addr)->sin_addr, text,
                  sizeof text);
        return std::string(text) + ":" + std::to_string(boundPort(fd));
    }
    inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(&addr)->sin6_addr, text,
              sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(boundPort(fd));
}
