// How a reply ends its connection when the client has sent more than the server read.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "morva_server.h"

namespace {

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The bytes sent after the request are never read by the server, so the connection ends with a
// reset; the reply, written before it, must still reach the client whole.
TEST(SpineReplyEnd, ReplyArrivesWhenTheClientSentMoreThanWasRead) {
    MorvaServer srv;
    srv.writeFile("comedi-driver.conf", "boardA:modA:modelA\n");
    srv.writeFile("slow-config.sh", "#!/bin/sh\nsleep 1\nexit 0\n", 0755);
    srv.args = {"--simulate", "--comedi-config", srv.dir() + "/slow-config.sh"};
    ASSERT_TRUE(srv.start()) << srv.errors();

    int fd = connectTo(srv.port());
    ASSERT_GE(fd, 0);
    std::string req = request("comedi_config/-v/0/boardA/");
    ASSERT_EQ(static_cast<ssize_t>(req.size()), write(fd, req.data(), req.size()));
    // The server has read the request by now and waits for the program.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string more = "\r\nHost: example\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(more.size()), write(fd, more.data(), more.size()));
    std::string got = morvatest::readToEnd(fd);  // up to the end of the connection or a reset
    close(fd);
    EXPECT_EQ(framed('0', "Device modelA configured."), got);
}

}  // namespace
