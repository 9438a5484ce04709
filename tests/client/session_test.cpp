// Sessions of the client library: one kept connection against the real server (values, writes
// read back on the wired inputs, digital lines, failures), the server's idle close and session
// cap, the fallback to one connection per request against a server without sessions, and peers
// that break off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "morva_server.h"
#include "questa.h"
#include "scripted_server.h"

namespace {

using morvatest::MorvaServer;
using morvatest::ScriptedServer;

struct SessionDeleter {
    void operator()(QuestaSession *s) const { questaSessionClose(s); }
};
using Session = std::unique_ptr<QuestaSession, SessionDeleter>;

Session open(const std::string &host) {
    return Session(questaSessionOpen(host.c_str()));
}

// One step of the simulated board's range 0 (-10..10 V over 65535).
constexpr double kStep = 20.0 / 65535;

class SessionTest : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("QUESTA_QUIET", "1", 1);
        ASSERT_TRUE(server.start());
    }
    MorvaServer server;
};

TEST_F(SessionTest, ManyRequestsTravelOnOneConnection) {
    Session s = open(server.host());
    ASSERT_TRUE(s);
    EXPECT_EQ(questaSessionKeepsAlive(s.get()), -1);
    // Fixed channels of the simulated board, each in range 0.
    const std::vector<std::pair<int, double>> fixed = {
        {3, 0.0}, {4, 1.0}, {5, -1.0}, {6, 2.5}, {9, 4.5}, {12, -7.5}, {14, 10.0}, {15, -10.0}};
    for (int round = 0; round < 3; ++round)
        for (auto [channel, volts] : fixed) {
            double value = 99;
            ASSERT_EQ(questaSessionReadPhys(s.get(), 0, 0, channel, 0, &value), 0)
                << questaSessionMessage(s.get());
            EXPECT_NEAR(value, volts, kStep) << "channel " << channel;
        }
    EXPECT_EQ(questaSessionKeepsAlive(s.get()), 1);
    EXPECT_EQ(questaSessionConnections(s.get()), 1);
}

TEST_F(SessionTest, PipelinedChannelsComeBackInOrder) {
    Session s = open(server.host());
    const int channels[] = {13, 4, 5, 3, 11, 6};
    const double volts[] = {9, 1, -1, 0, 7.5, 2.5};
    double values[6] = {};
    ASSERT_EQ(questaSessionReadPhysMany(s.get(), 0, 0, 6, channels, 0, values), 0)
        << questaSessionMessage(s.get());
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(values[i], volts[i], kStep) << i;
    // A failing request in the middle: its text, and the others still answered.
    const char *paths[] = {"comedi_data_read_phys/0/0/4/0", "comedi_data_read_phys/0/0/99/0",
                           "comedi_data_read_phys/0/0/5/1"};
    int statuses[3] = {-2, -2, -2};
    std::vector<char> msgs(3 * QUESTA_BUFFER_SIZE);
    EXPECT_EQ(questaSessionRequests(s.get(), 3, paths, statuses, msgs.data()), 0);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 1);
    EXPECT_EQ(statuses[2], 0);
    EXPECT_STREQ(msgs.data() + 2 * QUESTA_BUFFER_SIZE, "-1");
    EXPECT_NE(std::string(msgs.data() + QUESTA_BUFFER_SIZE), "");
    EXPECT_EQ(questaSessionConnections(s.get()), 1);
}

TEST_F(SessionTest, WritesReadBackOnTheWiredInputsAndLines) {
    Session s = open(server.host());
    for (double volts : {2.5, -3.25, 0.0, 9.999}) {
        ASSERT_EQ(questaSessionWritePhys(s.get(), 0, 1, 0, 0, volts), 0)
            << questaSessionMessage(s.get());
        double back = 0;
        ASSERT_EQ(questaSessionReadPhys(s.get(), 0, 0, 0, 0, &back), 0);
        EXPECT_NEAR(back, volts, kStep);
        // The same voltage on another range of the input: that range's own conversion.
        if (std::fabs(volts) <= 5) {
            ASSERT_EQ(questaSessionReadPhys(s.get(), 0, 0, 0, 1, &back), 0);
            EXPECT_NEAR(back, volts, kStep);
        }
    }
    EXPECT_EQ(questaSessionWriteRaw(s.get(), 0, 1, 1, 0, 49152), 0);
    long sample = 0;
    EXPECT_EQ(questaSessionReadRaw(s.get(), 0, 0, 1, 0, &sample), 0);
    EXPECT_EQ(sample, 49152);
    for (int bit : {1, 0, 1}) {
        EXPECT_EQ(questaSessionDioWrite(s.get(), 0, 2, 5, bit), 0);
        int got = -1;
        EXPECT_EQ(questaSessionDioRead(s.get(), 0, 2, 5, &got), 0);
        EXPECT_EQ(got, bit);
    }
    char info[QUESTA_BUFFER_SIZE];
    ASSERT_EQ(questaSessionBoardInfo(s.get(), 0, info), 0);
    std::string text(info);
    EXPECT_EQ(text.rfind("subdevices 3\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n1 ao channels 2 maxdata 65535"), std::string::npos) << text;
    EXPECT_EQ(questaSessionConnections(s.get()), 1);
}

TEST_F(SessionTest, FailuresCarryTheServersTextAndTheSessionGoesOn) {
    Session s = open(server.host());
    double value = 0;
    int bit = 0;
    EXPECT_EQ(questaSessionReadPhys(s.get(), 0, 7, 0, 0, &value), 1);
    EXPECT_STREQ(questaSessionMessage(s.get()),
                 "comedi_data_read_phys: subdevice 7 does not exist (the board has 3)");
    EXPECT_EQ(questaSessionDioWrite(s.get(), 0, 2, 0, 2), 1);
    EXPECT_NE(std::string(questaSessionMessage(s.get())), "");
    EXPECT_EQ(questaSessionDioRead(s.get(), 0, 0, 0, &bit), 1);
    EXPECT_STREQ(questaSessionMessage(s.get()), "Invalid subdevice");
    EXPECT_EQ(questaSessionWritePhys(s.get(), 0, 1, 0, 0, NAN), 1);
    EXPECT_NE(std::string(questaSessionMessage(s.get())).find("not a finite real number"),
              std::string::npos);
    // Another device: its comedi_open fails, with the library's text, and leaves the server's
    // device closed; the session opens its own again.
    EXPECT_EQ(questaSessionReadPhys(s.get(), 3, 0, 4, 0, &value), 1);
    EXPECT_STREQ(questaSessionMessage(s.get()), "No such file or directory");
    EXPECT_EQ(questaSessionReadPhys(s.get(), 0, 0, 4, 0, &value), 0)
        << questaSessionMessage(s.get());
    EXPECT_NEAR(value, 1.0, kStep);
    EXPECT_EQ(questaSessionConnections(s.get()), 1);
}

// Outputs sent ahead: the call returns at once, the input read after it sees the output, a
// failure waits for its sender (once, with the failed request's index), and a device the server
// reports closed meanwhile is opened again and the outputs sent again.
TEST_F(SessionTest, OutputsSentAheadAreAnsweredWithTheNextExchange) {
    Session s = open(server.host());
    int a = 0, b = 0;  // two senders
    int failedAt = -1;
    // Nothing known of the connection yet: made at once, its failure returned now.
    const char *missing[] = {"comedi_data_write_phys/0/1/0/0/1", "comedi_data_write_phys/0/1/9/0/1"};
    EXPECT_EQ(questaSessionSendAhead(s.get(), &a, 0, 2, missing, &failedAt), 1);
    EXPECT_EQ(failedAt, 1);
    EXPECT_NE(std::string(questaSessionMessage(s.get())), "");

    for (double volts : {1.5, -2.25, 7.0}) {
        char path[96];
        snprintf(path, sizeof path, "comedi_data_write_phys/0/1/0/0/%g", volts);
        const char *paths[] = {path};
        ASSERT_EQ(questaSessionSendAhead(s.get(), &a, 0, 1, paths, &failedAt), 0)
            << questaSessionMessage(s.get());
        double back = 0;
        ASSERT_EQ(questaSessionReadPhys(s.get(), 0, 0, 0, 0, &back), 0);
        EXPECT_NEAR(back, volts, kStep);
    }
    // A failure sent ahead comes back to its own sender only, and only once.
    failedAt = -1;
    ASSERT_EQ(questaSessionSendAhead(s.get(), &a, 0, 2, missing, &failedAt), 0);
    double back = 0;
    ASSERT_EQ(questaSessionReadPhys(s.get(), 0, 0, 0, 0, &back), 0);
    EXPECT_NEAR(back, 1.0, kStep);  // the first write of the batch was made
    const char *fine[] = {"comedi_data_write_phys/0/1/1/0/2"};
    EXPECT_EQ(questaSessionSendAhead(s.get(), &b, 0, 1, fine, &failedAt), 0);
    EXPECT_EQ(questaSessionAheadResult(s.get(), &b, &failedAt), 0);
    EXPECT_EQ(questaSessionAheadResult(s.get(), &a, &failedAt), 1);
    EXPECT_EQ(failedAt, 1);
    std::string text = questaSessionMessage(s.get());
    EXPECT_NE(text, "");
    EXPECT_EQ(questaSessionAheadResult(s.get(), &a, &failedAt), 0);
    // Another device's failed opening leaves the server's device open: the outputs sent ahead
    // on it are made at once. (A server that closed it would answer "not opened", and the
    // session would open it again and send them once more.)
    double value = 0;
    EXPECT_EQ(questaSessionReadPhys(s.get(), 3, 0, 4, 0, &value), 1);
    const char *again[] = {"comedi_data_write_phys/0/1/0/0/-4"};
    ASSERT_EQ(questaSessionSendAhead(s.get(), &a, 0, 1, again, &failedAt), 0);
    EXPECT_EQ(questaSessionAheadResult(s.get(), &a, &failedAt), 0) << questaSessionMessage(s.get());
    ASSERT_EQ(questaSessionReadPhys(s.get(), 0, 0, 0, 0, &back), 0);
    EXPECT_NEAR(back, -4.0, kStep);
    EXPECT_EQ(questaSessionConnections(s.get()), 1);
}

// A server that closes sessions idle for 0.3 s, and a session that has made one request.
class SessionIdle : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("QUESTA_QUIET", "1", 1);
        server.args = {"--simulate", "--session-idle", "0.3"};
        ASSERT_TRUE(server.start());
        s = open(server.host());
        ASSERT_EQ(questaSessionReadPhys(s.get(), 0, 0, 4, 0, &value), 0);
    }
    MorvaServer server;
    Session s;
    double value = 0;
};

// A connection the server closes for idleness after answering outputs sent ahead: their replies
// are still read, and the next request goes out on a new connection.
TEST_F(SessionIdle, OutputsSentAheadSurviveTheIdleClose) {
    int tag = 0, failedAt = -1;
    const char *paths[] = {"comedi_data_write_phys/0/1/0/0/3.5"};
    ASSERT_EQ(questaSessionSendAhead(s.get(), &tag, 0, 1, paths, &failedAt), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(questaSessionReadPhys(s.get(), 0, 0, 0, 0, &value), 0) << questaSessionMessage(s.get());
    EXPECT_NEAR(value, 3.5, kStep);
    EXPECT_EQ(questaSessionAheadResult(s.get(), &tag, &failedAt), 0);
    EXPECT_EQ(questaSessionConnections(s.get()), 2);
}

TEST_F(SessionIdle, AConnectionClosedWhileIdleIsOpenedAgain) {
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ASSERT_EQ(questaSessionReadPhys(s.get(), 0, 0, 6, 0, &value), 0)
            << questaSessionMessage(s.get());
        EXPECT_NEAR(value, 2.5, kStep);
    }
    EXPECT_EQ(questaSessionConnections(s.get()), 3);
    EXPECT_EQ(questaSessionKeepsAlive(s.get()), 1);
}

TEST(SessionCap, PastTheCapEachRequestStillGetsItsReply) {
    setenv("QUESTA_QUIET", "1", 1);
    MorvaServer server;
    server.args = {"--simulate", "--max-sessions", "1"};
    ASSERT_TRUE(server.start());
    Session first = open(server.host());
    Session second = open(server.host());
    double value = 0;
    ASSERT_EQ(questaSessionReadPhys(first.get(), 0, 0, 4, 0, &value), 0);
    const int channels[] = {4, 5, 6};
    double values[3] = {};
    ASSERT_EQ(questaSessionReadPhysMany(second.get(), 0, 0, 3, channels, 0, values), 0)
        << questaSessionMessage(second.get());
    EXPECT_NEAR(values[0], 1.0, kStep);
    EXPECT_NEAR(values[1], -1.0, kStep);
    EXPECT_NEAR(values[2], 2.5, kStep);
    // The server closes the second session after each reply: one connection per reply.
    EXPECT_EQ(questaSessionConnections(second.get()), 4);  // comedi_open and three reads
    ASSERT_EQ(questaSessionReadPhys(first.get(), 0, 0, 9, 0, &value), 0);
    EXPECT_EQ(questaSessionConnections(first.get()), 1);
}

TEST(SessionFallback, AServerWithoutSessionsGetsOneConnectionPerRequest) {
    setenv("QUESTA_QUIET", "1", 1);
    ScriptedServer plain(morvatest::oneReplyEach({
        "HTTP/1.0 200 OK\n\n0\n\nComedi input opened successfully",
        "HTTP/1.0 200 OK\n\n0\n\n1.25",
        "HTTP/1.0 200 OK\n\n1\n\nInvalid channel",
        "HTTP/1.0 200 OK\n\n0\n\nsubdevices 1\n0 ai channels 1 maxdata 4095 ranges -5:5:V",
    }));
    ASSERT_TRUE(plain.listening());
    Session s = open(plain.host());
    double value = 0;
    EXPECT_EQ(questaSessionReadPhys(s.get(), 0, 0, 4, 0, &value), 0)
        << questaSessionMessage(s.get());
    EXPECT_DOUBLE_EQ(value, 1.25);
    EXPECT_EQ(questaSessionKeepsAlive(s.get()), 0);
    EXPECT_EQ(questaSessionDioWrite(s.get(), 0, 2, 9, 1), 1);
    EXPECT_STREQ(questaSessionMessage(s.get()), "Invalid channel");
    char info[QUESTA_BUFFER_SIZE];
    EXPECT_EQ(questaSessionBoardInfo(s.get(), 0, info), 0);
    EXPECT_STREQ(info, "subdevices 1\n0 ai channels 1 maxdata 4095 ranges -5:5:V");
    EXPECT_EQ(questaSessionConnections(s.get()), 4);
    std::vector<std::string> requests = plain.finish();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], "comedi_open/0/");
    EXPECT_EQ(requests[1], "comedi_data_read_phys/0/0/4/0");
    EXPECT_EQ(requests[2], "comedi_dio_write/0/2/9/1");
    EXPECT_EQ(requests[3], "comedi_board_info/0");
}

// A close that crosses the next request (the server's idle close racing it): the request goes
// again on a new connection, once; a second close without a reply is a failure.
TEST(SessionRetry, AConnectionClosedUnderARequestIsRetriedOnce) {
    setenv("QUESTA_QUIET", "1", 1);
    auto reply = [](const std::string &body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
    };
    ScriptedServer peer(
        morvatest::Connections({{{0, reply("0\n\nfirst")}}, {{0, reply("0\n\nsecond")}}, {}}));
    Session s = open(peer.host());
    char msg[QUESTA_BUFFER_SIZE];
    ASSERT_EQ(questaSessionRequest(s.get(), "comedi_get_n_subdevices/0", msg), 0) << msg;
    EXPECT_STREQ(msg, "first");
    // At once, before the session would look at its idle connection.
    ASSERT_EQ(questaSessionRequest(s.get(), "comedi_get_n_subdevices/1", msg), 0) << msg;
    EXPECT_STREQ(msg, "second");
    EXPECT_EQ(questaSessionConnections(s.get()), 2);
    // The second connection was closed too after its reply; the third closes without one.
    EXPECT_EQ(questaSessionRequest(s.get(), "comedi_get_n_subdevices/2", msg), -1);
    EXPECT_NE(std::string(msg).find("closed the connection without a reply"), std::string::npos)
        << msg;
    std::vector<std::string> requests = peer.finish();
    EXPECT_EQ(requests,
              (std::vector<std::string>{"comedi_get_n_subdevices/0", "comedi_get_n_subdevices/1",
                                        "comedi_get_n_subdevices/2"}));
}

// A server that keeps a session's reply back makes the request fail at the exchange time, for a
// time shorter than the connection's receive timeout leaves room for and for a longer one: no
// sooner, and not much later.
TEST(SessionDeadline, AReplyHeldBackFailsAtTheExchangeTime) {
    setenv("QUESTA_QUIET", "1", 1);
    for (int timeoutMs : {30, 400}) {
        ScriptedServer peer({{3000, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0\n\n1"}});
        ASSERT_EQ(0, questaSetTimeout(timeoutMs));
        Session s = open(peer.host());
        char msg[QUESTA_BUFFER_SIZE];
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(questaSessionRequest(s.get(), "comedi_open/0/", msg), -1) << timeoutMs;
        auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        EXPECT_GE(tookMs, timeoutMs - 2) << msg;  // the clock is read in whole milliseconds
        EXPECT_LT(tookMs, timeoutMs + 250) << msg;
        EXPECT_NE(std::string(msg).find(strerror(ETIMEDOUT)), std::string::npos) << msg;
    }
    questaSetTimeout(0);
}

TEST(SessionBroken, RepliesCutShortOrMissingAreFailures) {
    setenv("QUESTA_QUIET", "1", 1);
    struct Case {
        const char *name;
        std::vector<morvatest::Step> steps;
        const char *why;
    };
    const std::vector<Case> cases = {
        {"cut",
         {{0, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n0\n\nab"}},
         "closed the connection in the middle of a reply"},
        {"no length",
         {{0, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n0\n\nab"}},
         "reply without a usable length"},
        // The length is the reply's frame: two of them leave it unknown.
        {"two lengths",
         {{0, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-length: 50\r\n\r\n0\n\nab"}},
         "more than one Content-Length"},
        // A reply that names no outcome is no success.
        {"status cut",
         {{0, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n0"}},
         "malformed reply"},
        {"plain status cut", {{0, "HTTP/1.0 200 OK\n\n0"}}, "malformed reply"},
        {"plain status cut after a line feed", {{0, "HTTP/1.0 200 OK\n\n1\n"}}, "malformed reply"},
        {"plain header alone", {{0, "HTTP/1.0 200 OK\n\n"}}, "malformed reply"},
        {"silent close", {}, "closed the connection without a reply"},
        {"reset", {{0, "", true}}, "closed the connection without a reply"},
    };
    for (const Case &c : cases) {
        ScriptedServer peer(c.steps);
        Session s = open(peer.host());
        char msg[QUESTA_BUFFER_SIZE];
        EXPECT_EQ(questaSessionRequest(s.get(), "comedi_open/0/", msg), -1) << c.name;
        EXPECT_NE(std::string(msg).find(c.why), std::string::npos) << c.name << ": " << msg;
    }
    Session nobody = open("127.0.0.1:" + std::to_string(morvatest::unusedPort()));
    double value = 0;
    EXPECT_EQ(questaSessionReadPhys(nobody.get(), 0, 0, 4, 0, &value), -1);
    EXPECT_NE(std::string(questaSessionMessage(nobody.get())).find("no connection to"),
              std::string::npos);
    EXPECT_EQ(questaSessionOpen(nullptr), nullptr);
}

}  // namespace
