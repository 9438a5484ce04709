// Requests that carry a body: whatever the framing, they are answered 400 and the connection
// closes, and the body is never taken for the next request of a session (request smuggling
// behind a proxy that framed it otherwise).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "http_replies.h"
#include "morva_server.h"

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;

namespace {

const std::string kRefused =
    "morva: a request may not carry a body (Content-Length or Transfer-Encoding)";

std::string keepAlive(const std::string &path) {
    return "GET /" + path + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
}

std::string badRequest() { return morvatest::httpReply(400, "1\n\n" + kRefused); }

// Sends text on a new connection and reads until the server closes it or 3 s pass; what came,
// and whether the server closed.
std::string exchangeAll(int port, const std::string &text, bool *closed) {
    int fd = morvatest::connectLoopback(port);
    std::string got;
    *closed = false;
    if (fd < 0 || send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        if (fd >= 0) close(fd);
        return "<send failed>";
    }
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
            *closed = true;
            break;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

// A header block of a keep-alive request for the maximum of channel 0, with `headers` added.
std::string withHeaders(const std::string &headers, bool session = true) {
    return "GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\n" +
           std::string(session ? "Connection: keep-alive\r\n" : "") + headers + "\r\n";
}

}  // namespace

TEST(RequestBodies, AreAnswered400AndNeverRunAsRequests) {
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    ASSERT_EQ(framed('0', "Comedi input opened successfully"),
              srv.exchange(request("comedi_open/0/")));
    // What a proxy would pass on as the body: a write of the analog output, which must never be
    // made (its wired input keeps reading the output's start value).
    const std::string smuggled = keepAlive("comedi_data_write/0/1/0/0/12345");
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    char chunkSize[16];
    snprintf(chunkSize, sizeof chunkSize, "%zx", smuggled.size());
    const std::string chunked = std::string(chunkSize) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    const std::string maxdata = morvatest::statusReply('0', "65535", true);
    const std::string startValue = srv.exchange(request("comedi_data_read/0/0/0/0"));
    ASSERT_NE(framed('0', "12345"), startValue);
    struct Case {
        const char *what;
        std::string sent;
        std::string reply;  // everything received before the server closed
    } cases[] = {
        {"Content-Length in a session", withHeaders(length) + smuggled, badRequest()},
        {"chunked in a session", withHeaders("Transfer-Encoding: chunked\r\n") + chunked,
         badRequest()},
        {"any Transfer-Encoding", withHeaders("Transfer-Encoding: identity\r\n") + smuggled,
         badRequest()},
        {"the name in other cases, a blank before the colon",
         withHeaders("content-LENGTH : " + std::to_string(smuggled.size()) + "\r\n") + smuggled,
         badRequest()},
        {"two lengths, both 0",
         withHeaders("Content-Length: 0\r\nContent-Length: 0\r\n") + smuggled, badRequest()},
        {"a length that is not a number", withHeaders("Content-Length: +5\r\n") + smuggled,
         badRequest()},
        {"a body without a session", withHeaders(length, false) + smuggled, badRequest()},
        {"after a pipelined request", keepAlive("comedi_get_maxdata/0/0/0") +
                                          withHeaders(length) + smuggled,
         maxdata + badRequest()},
        // No body: served, and the session goes on to its next request.
        {"a length of 0", withHeaders("Content-Length: 00\r\n") +
                              "GET /comedi_get_n_subdevices/0 HTTP/1.1\r\n\r\n",
         maxdata + morvatest::statusReply('0', "3", false)},
    };
    int refusals = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool closed = false;
        EXPECT_EQ(c.reply, morvatest::dateless(exchangeAll(srv.port(), c.sent, &closed)));
        EXPECT_TRUE(closed) << "the connection stayed open";
        EXPECT_EQ(startValue, srv.exchange(request("comedi_data_read/0/0/0/0")));
        if (c.reply.find("400 Bad Request") != std::string::npos) ++refusals;
    }
    srv.waitIdle();
    // No record of a request that came as a body; the refusals said on the console.
    std::string log = srv.readFile("log.txt");
    EXPECT_EQ(0, morvatest::countOf(log, "~GET /comedi_data_write")) << log;
    EXPECT_EQ(refusals, morvatest::countOf(log, "~HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(refusals, morvatest::countOf(srv.console(), "morva: request of 127.0.0.1 refused: a "
                                                          "request may not carry a body\n"));
}
