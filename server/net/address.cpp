// Address part of a socket address; the same code serves the server and the client library.
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" __attribute__((visibility("default"))) void *getInAddr(struct sockaddr *sa) {
    if (sa->sa_family == AF_INET) return &reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr;
    return &reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_addr;
}
