// Connections per peer address (--max-connections-per-peer) and the listen queue, through the
// real binary on loopback: a peer past its limit is closed unanswered while the others are
// served, the episode is said once with its count, and the main listener asks for the system's
// longest listen queue.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "access_test_support.h"

using namespace morvatest;
using namespace accesstest;

namespace {

// A request every server answers: no device is open, so it is refused with its reply.
const std::string kMaxdataRequest = request("comedi_get_maxdata/0/0/0/");
const std::string kMaxdata = framed('1', "morva: the comedi device is not opened. Try running the "
                                         "comedi_open function first.");

// True when the server ends the connection within timeoutMs without sending a byte.
bool closedUnanswered(int fd, int timeoutMs = 3000) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Silent connections of one source address, held open until the vector goes.
struct Held {
    std::vector<int> fds;
    ~Held() { closeAll(); }
    void closeAll() {
        for (int fd : fds) close(fd);
        fds.clear();
    }
};

std::string commandOutput(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
        pclose(p);
    }
    return out;
}

}  // namespace

TEST(PeerLimit, APeerPastItsLimitIsClosedUnansweredAndOthersAreServed) {
    MorvaServer server;
    server.args = {"--simulate", "--max-connections-per-peer", "2"};
    ASSERT_TRUE(server.start()) << server.errors();
    Held held;
    for (int i = 0; i < 2; ++i) {
        int fd = connectFrom("127.0.0.1", "127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        held.fds.push_back(fd);
    }
    // Past the limit: closed before anything is read, three times, said once.
    for (int i = 0; i < 3; ++i) {
        Exchange e = exchangeFrom("127.0.0.1", "127.0.0.1", server.port(), kMaxdataRequest);
        EXPECT_EQ(0, e.connectResult);
        EXPECT_EQ("", e.reply);
    }
    // Another address of the same machine is another peer.
    EXPECT_EQ(kMaxdata, exchangeFrom("127.0.0.2", "127.0.0.1", server.port(), kMaxdataRequest).reply);
    const std::string first =
        "morva: 127.0.0.1 has 2 connections open, the most a peer may have: further ones are "
        "closed unanswered\n";
    EXPECT_TRUE(server.waitConsole(first)) << server.console();
    // One held connection ends (its empty request is refused): the peer may connect once more.
    int rejected = countOf(server.console(), "morva: invalid string");
    close(held.fds.back());
    held.fds.pop_back();
    ASSERT_TRUE(server.waitConsoleCount("morva: invalid string", rejected + 1));
    EXPECT_EQ(kMaxdata, exchangeFrom("127.0.0.1", "127.0.0.1", server.port(), kMaxdataRequest).reply);
    // The peer's last connection ends the episode, with its count.
    held.closeAll();
    EXPECT_TRUE(server.waitConsole(
        "morva: 127.0.0.1: 3 connections over the limit of 2 per peer were closed unanswered\n"))
        << server.console();
    EXPECT_EQ(1, countOf(server.console(), first));
    // Nothing of the refused connections reached the log.
    server.waitIdle();
    EXPECT_EQ(4, countOf(server.readFile("log.txt"), "IN~"));
}

TEST(PeerLimit, DefaultAndNoLimit) {
    MorvaServer dir;
    RunResult shown = runMorva(dir.dir(), {"--check-config"});
    EXPECT_NE(shown.out.find("\nmax-connections-per-peer = 32\n"), std::string::npos) << shown.out;
    for (const char *bad : {"-1", "x", "65536", "3.5", ""}) {
        RunResult run = runMorva(dir.dir(), {"--max-connections-per-peer", bad, "--check-config"});
        EXPECT_EQ(2, run.status) << bad;
        EXPECT_EQ(run.err.rfind(std::string("morva: invalid connection count '") + bad +
                                    "' (0 to 65535)\n",
                                0),
                  0u)
            << run.err;
    }
    // The default: the 33rd connection of one peer is closed unanswered. With 0, none is.
    for (const char *limit : {"", "0"}) {
        SCOPED_TRACE(*limit ? "no limit" : "default");
        MorvaServer server;
        if (*limit) server.args = {"--simulate", "--max-connections-per-peer", limit};
        ASSERT_TRUE(server.start()) << server.errors();
        Held held;
        for (int i = 0; i < 32; ++i) {
            int fd = connectFrom("127.0.0.1", "127.0.0.1", server.port());
            ASSERT_GE(fd, 0);
            held.fds.push_back(fd);
        }
        int next = connectFrom("127.0.0.1", "127.0.0.1", server.port());
        ASSERT_GE(next, 0);
        EXPECT_EQ(*limit == 0, closedUnanswered(next, *limit ? 300 : 3000));
        close(next);
        EXPECT_EQ(kMaxdata,
                  exchangeFrom("127.0.0.2", "127.0.0.1", server.port(), kMaxdataRequest).reply);
    }
}

// The main listener's queue is the system's longest (net.core.somaxconn): a burst of connections
// waits in it instead of having its SYNs dropped. ss shows a listener's queue length in Send-Q.
TEST(ListenQueue, IsTheSystemsLongest) {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int somaxconn = 0;
    ASSERT_TRUE(in >> somaxconn);
    MorvaServer server;
    ASSERT_TRUE(server.start()) << server.errors();
    std::string out = commandOutput("ss -Hltn 'sport = :" + std::to_string(server.port()) + "'");
    int recvQ = -1, sendQ = -1;
    char state[32];
    ASSERT_EQ(3, sscanf(out.c_str(), "%31s %d %d", state, &recvQ, &sendQ)) << out;
    EXPECT_EQ(somaxconn, sendQ) << out;
}
