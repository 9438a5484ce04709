// Host texts taken apart as the client library takes them, and their names resolved, to tell why
// no connection could be made.
#include "host_text.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morvablk {

namespace {

// The node and port of a host text; port is "3490" when the text names none.
struct HostParts {
    char node[NI_MAXHOST];
    char port[8];
};

bool copyPart(char *dst, size_t size, const char *src, size_t len) {
    if (len >= size) return false;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

// The port text of host (null when it names none), or false when the text has no usable shape.
bool splitShape(const char *host, HostParts &parts, const char *&port) {
    port = nullptr;
    if (host[0] == '[') {
        const char *close = std::strchr(host, ']');
        if (close == nullptr || (close[1] != '\0' && close[1] != ':')) return false;
        if (close[1] == ':') port = close + 2;
        return copyPart(parts.node, sizeof parts.node, host + 1, close - host - 1);
    }
    const char *colon = std::strchr(host, ':');
    if (colon != nullptr && std::strchr(colon + 1, ':') == nullptr) {
        port = colon + 1;
        return copyPart(parts.node, sizeof parts.node, host, colon - host);
    }
    return copyPart(parts.node, sizeof parts.node, host, std::strlen(host));
}

bool validPort(const char *text) {
    size_t n = std::strlen(text);
    if (n == 0 || n > 5 || std::strspn(text, "0123456789") != n) return false;
    long value = std::strtol(text, nullptr, 10);
    return value >= 1 && value <= 65535;
}

}  // namespace

bool hostTextProblem(const char *host, char *why, size_t size) {
    HostParts parts{};
    const char *port = nullptr;
    if (!splitShape(host, parts, port) || parts.node[0] == '\0') {
        std::snprintf(why, size,
                      "the host text \"%.200s\" is not host, host:port, [address] or "
                      "[address]:port",
                      host);
        return true;
    }
    if (port != nullptr && !validPort(port)) {
        std::snprintf(why, size, "the port \"%.20s\" is not a number from 1 to 65535", port);
        return true;
    }
    const char *service = port != nullptr ? port : "3490";
    copyPart(parts.port, sizeof parts.port, service, std::strlen(service));
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(parts.node, parts.port, &hints, &found);
    int saved = errno;
    if (rc == 0) {
        freeaddrinfo(found);
        return false;
    }
    std::snprintf(why, size, "the host name \"%.200s\" does not resolve (%s)", parts.node,
                  rc == EAI_SYSTEM ? std::strerror(saved) : gai_strerror(rc));
    return true;
}

}  // namespace morvablk
