// Exchanges over loopback as the protocol has them: one request per connection, or several on
// one open connection in session mode.
#include "exchange.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "basics.h"

namespace bench {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int connectTo(const sockaddr_in &addr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
}

void setNoDelay(int fd) {
    // Turns Nagle's algorithm off, so a small write is not held back until earlier data is
    // acknowledged.
    const int nodelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port at bind; getsockname then reads back which one.
    sockaddr_in addr = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        die("no free port");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    // Closed so that a server can bind the port; from here on nothing reserves it.
    close(fd);
    return ntohs(addr.sin_port);
}

std::string requestText(const std::string &path) {
    // No line end or header block follows: "comedi_open/0/" becomes "GET /comedi_open/0/
    // HTTP/1.1".
    return "GET /" + path + " HTTP/1.1";
}

std::string exchange(const sockaddr_in &addr, const std::string &request) {
    int fd = connectTo(addr);
    if (fd < 0) return {};
    std::string reply;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buf[2048];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::string mustSucceed(const sockaddr_in &addr, const std::string &path) {
    std::string reply = exchange(addr, requestText(path));
    // A failed exchange returns an empty text, which does not match the head either and so ends
    // the run too.
    if (reply.compare(0, strlen(kSuccessHead), kSuccessHead) != 0)
        die("request " + path + " got the reply '" + reply + "'");
    return reply;
}

OpenConnection::OpenConnection(const sockaddr_in &addr) : fd_(connectTo(addr)) {
    if (fd_ < 0) die("session: cannot connect");
    setNoDelay(fd_);
}

OpenConnection::~OpenConnection() {
    close(fd_);
}

std::string OpenConnection::roundTrip(const std::string &request) {
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return {};
    std::string reply;
    // Looks in in_ before reading, since an earlier read may already have brought this reply.
    while (!takeReply(reply)) {
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return {};
        in_.append(buf, static_cast<size_t>(n));
    }
    return reply;
}

// Moves the first reply out of what has been read, once the whole of it is there.
bool OpenConnection::takeReply(std::string &reply) {
    size_t headEnd = in_.find("\r\n\r\n");
    // The head is still incomplete, so in_ stays as it is and the caller reads more.
    if (headEnd == std::string::npos) return false;
    size_t at = in_.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". A missing header (npos) or a match beyond the head
    // counts as length 0.
    size_t length = at < headEnd ? strtoul(in_.c_str() + at + 16, nullptr, 10) : 0;
    // The 4 is the blank line's "\r\n\r\n": with headEnd 34 and length 5, the reply is whole at 43
    // bytes.
    if (in_.size() < headEnd + 4 + length) return false;
    reply = in_.substr(0, headEnd + 4 + length);
    // Bytes past this reply stay in in_ for the next call.
    in_.erase(0, headEnd + 4 + length);
    return true;
}

}  // namespace bench
