// Load beside a measurement: silent connections held open, and the live page's stream.
#include "background.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "basics.h"
#include "children.h"
#include "exchange.h"

namespace bench {

namespace {

[[noreturn]] void readPage(const sockaddr_in &addr) {
    int fd = connectTo(addr);
    if (fd < 0) _exit(1);
    std::string ask =
        "GET /api/stream?channels=0/0,0/1,0/2,0/3&range=0&rate=100 HTTP/1.1\r\nHost: "
        "127.0.0.1\r\n\r\n";
    if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) < 0) _exit(1);
    char buf[8192];
    long long nextStatus = nowNs();
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0 && read(fd, buf, sizeof buf) <= 0) _exit(1);
        if (nowNs() >= nextStatus) {
            exchange(addr, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            nextStatus += 1000000000LL;
        }
    }
}

// A connection to `addr` from the loopback address 127.0.1.`host`, or -1.
int connectFromHost(const sockaddr_in &addr, int host) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000100u + static_cast<uint32_t>(host));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    close(fd);
    return -1;
}

}  // namespace

std::vector<int> holdIdle(const sockaddr_in &addr, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = connectFromHost(addr, i % 254 + 1);
        if (fd < 0) die("an idle connection could not be opened");
        fds.push_back(fd);
    }
    return fds;
}

void releaseIdle(std::vector<int> &fds) {
    for (int fd : fds) close(fd);
    fds.clear();
}

pid_t startPageLoad(int httpPort) {
    pid_t pid = forkServer();
    if (pid == 0) readPage(loopback(httpPort));
    return pid;
}

}  // namespace bench
