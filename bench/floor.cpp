// The floor: the least a server of this protocol can do per connection, as a yardstick for morva.
#include "floor.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "basics.h"
#include "exchange.h"

namespace bench {

namespace {

int floorListen() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *list = nullptr;
    if (getaddrinfo(nullptr, "0", &hints, &list) != 0) die("floor: getaddrinfo failed");
    int fd = -1;
    for (addrinfo *p = list; p != nullptr && fd == -1; p = p->ai_next) {
        fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd == -1) continue;
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, p->ai_addr, p->ai_addrlen) == -1) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd == -1 || listen(fd, 10) == -1) die("floor: cannot listen");
    return fd;
}

int boundPort(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
}

int acceptClient(int listenFd) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) setNoDelay(fd);
    return fd;
}

// The open connections of the session floor, the listening socket first.
struct Connections {
    std::vector<pollfd> fds;
    std::vector<std::string> pending;  // what each has sent of a request not yet complete

    void add(int fd) {
        fds.push_back({fd, POLLIN, 0});
        pending.emplace_back();
    }

    void drop(size_t i) {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
        pending.erase(pending.begin() + static_cast<long>(i));
    }
};

// Reads what connection `i` has sent and answers every request it completes; false when the
// connection has ended.
bool answerRequests(Connections &open, size_t i, const std::string &reply) {
    char buf[8192];
    ssize_t n = read(open.fds[i].fd, buf, sizeof buf);
    if (n <= 0) return false;
    std::string &text = open.pending[i];
    text.append(buf, static_cast<size_t>(n));
    std::string out;
    for (size_t end; (end = text.find("\r\n\r\n")) != std::string::npos;) {
        text.erase(0, end + 4);
        out += reply;
    }
    if (!out.empty() && send(open.fds[i].fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
        // The client has gone; its end is seen at the next read.
    }
    return true;
}

}  // namespace

void serveFloor(int listenFd, const std::string &reply) {
    char buf[1024];
    for (;;) {
        int fd = acceptClient(listenFd);
        if (fd < 0) continue;
        if (read(fd, buf, sizeof buf - 1) > 0)
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
                // A client that has gone changes nothing here.
            }
        close(fd);
    }
}

void serveSessionFloor(int listenFd, const std::string &reply) {
    Connections open;
    open.add(listenFd);
    for (;;) {
        if (poll(open.fds.data(), open.fds.size(), -1) < 0) continue;
        for (size_t i = open.fds.size(); i-- > 1;)
            if ((open.fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !answerRequests(open, i, reply))
                open.drop(i);
        if (open.fds[0].revents & POLLIN) {
            int fd = acceptClient(listenFd);
            if (fd >= 0) open.add(fd);
        }
    }
}

Server startFloor(const std::string &reply, Serve serve) {
    int fd = floorListen();
    Server floor;
    floor.port = boundPort(fd);
    floor.pid = forkServer();
    if (floor.pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        serve(fd, reply);
        _exit(0);
    }
    close(fd);
    return floor;
}

}  // namespace bench
