// A session whose client reads its replies more slowly than it sends requests: what the socket
// does not take at once is kept and sent as the client reads, and the session's next requests
// wait meanwhile; a client that takes nothing loses the connection at the read deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_replies.h"
#include "morva_server.h"

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;

namespace {

const std::string kKeepAlive =
    "GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";

// A connection whose receive buffer is small, so that the server's replies fill it soon.
int slowReader(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes or nothing comes for quietMs.
std::string readUntilQuiet(int fd, int quietMs) {
    std::string got;
    char chunk[65536];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, quietMs) <= 0) break;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

TEST(SlowReader, GetsEveryReplyOfItsPipelineOnceItReads) {
    MorvaServer srv;
    srv.args = {"--simulate", "--quiet"};
    ASSERT_TRUE(srv.start()) << srv.errors();
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    const int n = 20000;
    std::string burst;
    for (int i = 0; i < n; ++i) burst += kKeepAlive;
    int fd = slowReader(srv.port());
    ASSERT_GE(fd, 0);
    std::thread writer([&] {
        for (size_t at = 0; at < burst.size();) {
            ssize_t sent = send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return;
            at += static_cast<size_t>(sent);
        }
    });
    // Nothing is read for a while: the server's replies fill both sockets' buffers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Meanwhile a plain client is served.
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request("comedi_get_maxdata/0/0/0")));
    std::string got = readUntilQuiet(fd, 2000);
    writer.join();
    got += readUntilQuiet(fd, 500);
    const std::string reply = morvatest::statusReply('0', "65535", true);
    const std::size_t size = reply.size() - 1 + morvatest::kHttpDateLength;
    ASSERT_EQ(got.size(), size * n) << "replies received: " << got.size() / size;
    for (int i = 0; i < n; i += 997) EXPECT_EQ(reply, morvatest::dateless(got.substr(i * size, size)));
    // The session is still open: one more request is answered on it.
    ASSERT_EQ(static_cast<ssize_t>(kKeepAlive.size()),
              send(fd, kKeepAlive.data(), kKeepAlive.size(), MSG_NOSIGNAL));
    EXPECT_EQ(reply, morvatest::dateless(readUntilQuiet(fd, 1000)));
    close(fd);
}

TEST(SlowReader, ThatNeverReadsLosesTheConnectionAtTheReadDeadline) {
    MorvaServer srv;
    srv.args = {"--simulate", "--read-timeout", "1"};
    ASSERT_TRUE(srv.start()) << srv.errors();
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    int fd = slowReader(srv.port());
    ASSERT_GE(fd, 0);
    std::string burst;
    for (int i = 0; i < 20000; ++i) burst += kKeepAlive;
    std::thread writer([&] {
        for (size_t at = 0; at < burst.size();) {
            ssize_t sent = send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return;
            at += static_cast<size_t>(sent);
        }
    });
    EXPECT_TRUE(srv.waitConsole("closed: its replies were not taken within 1 s", 8000))
        << srv.console().substr(0, 2000);
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request("comedi_get_maxdata/0/0/0")));
    shutdown(fd, SHUT_RDWR);  // the writer, if it still waits, gives up
    writer.join();
    close(fd);
}
