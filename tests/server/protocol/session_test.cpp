// Sessions: a request with "Connection: keep-alive" gets an HTTP/1.1 reply with a length and the
// connection stays open; requests may be pipelined. Everything else sees the plain protocol.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_replies.h"
#include "morva_server.h"

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;

namespace {

std::string keepAlive(const std::string &path) {
    return "GET /" + path + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
}

std::string sessionReply(char status, const std::string &message, bool open = true) {
    return morvatest::statusReply(status, message, open);
}

using SessionClient = morvatest::HttpConnection;

class Sessions : public ::testing::Test {
   protected:
    void start(const std::vector<std::string> &extra = {}) {
        srv.args.insert(srv.args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(srv.start()) << srv.errors();
        ASSERT_EQ(framed('0', "Comedi input opened successfully"),
                  srv.exchange(request("comedi_open/0/")));
    }
    MorvaServer srv;
};

// One request after another on one connection: each answer framed by its length, the status in
// the HTTP code, the plain protocol's body.
TEST_F(Sessions, ExchangesOnOneConnection) {
    start();
    struct Case {
        std::string path;
        std::string reply;
    } cases[] = {
        {"comedi_get_maxdata/0/0/0", sessionReply('0', "65535")},
        {"comedi_data_write/0/1/0/0/40000", sessionReply('0', "Data was written successfully")},
        {"comedi_data_read/0/0/0/0", sessionReply('0', "40000")},
        {"comedi_data_read/0/0/99/0", sessionReply('1', "Invalid argument")},
        {"comedi_get_range/0/0/0/2", sessionReply('0', "Min:0, Max: 10")},
        {"comedi_data_write/0/1/0/0/x",
         sessionReply('1', "comedi_data_write: data 'x' is not a number")},
    };
    SessionClient client(srv.port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        client.send(keepAlive(c.path));
        EXPECT_EQ(c.reply, client.reply());
    }
    // A request without the header ends the session: answered in the session's form, closed.
    client.send("GET /comedi_get_n_subdevices/0 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(sessionReply('0', "3", false), client.reply());
    EXPECT_TRUE(client.closedByServer(2000));
    // One connection for all of them; every request and reply has its record.
    srv.waitIdle();
    EXPECT_EQ(2, morvatest::countOf(srv.console(), "Abrindo socket secundario"));
    std::string log = morvatest::dateless(srv.readFile("log.txt"));
    EXPECT_EQ(8, morvatest::countOf(log, "IN~127.0.0.1~"));
    EXPECT_EQ(8, morvatest::countOf(log, "OUT~"));
    EXPECT_NE(std::string::npos, log.find("~" + sessionReply('0', "65535") + "\n")) << log;
}

// Requests sent at once, more than one read buffer's worth, are answered in order.
TEST_F(Sessions, PipelinedRequestsAreAnsweredInOrder) {
    start();
    std::string burst;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        int value = 1000 + i;
        burst += keepAlive("comedi_data_write/0/1/1/0/" + std::to_string(value));
        burst += keepAlive("comedi_data_read/0/0/1/0");
        expected.push_back(sessionReply('0', "Data was written successfully"));
        expected.push_back(sessionReply('0', std::to_string(value)));
    }
    ASSERT_GT(burst.size(), 4000u);
    SessionClient client(srv.port());
    client.send(burst);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(expected[i], client.reply()) << i;
    // A request whose header block arrives in pieces is served whole.
    std::string split = keepAlive("comedi_data_read/0/0/1/0");
    client.send(split.substr(0, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.send(split.substr(30, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.send(split.substr(40));
    EXPECT_EQ(sessionReply('0', "1039"), client.reply());
}

// Unknown and malformed requests in a pipeline get their 404 and 400 and the session goes on:
// the requests after them are answered, in order.
TEST_F(Sessions, RefusedRequestsDoNotEndTheSession) {
    start();
    SessionClient client(srv.port());
    client.send(keepAlive("comedi_get_maxdata/0/0/0") + keepAlive("comedi_nothing/0") +
                keepAlive("comedi_get_n_subdevices/0"));
    EXPECT_EQ(sessionReply('0', "65535"), client.reply());
    EXPECT_EQ(morvatest::httpReply(404,
                                   "1\n\nserver: function comedi_nothing is not supported by this "
                                   "server or does not exist.",
                                   true),
              client.reply());
    EXPECT_EQ(sessionReply('0', "3"), client.reply());
    client.send("POST /x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n" + keepAlive("open/0") +
                keepAlive("comedi_close/0") + keepAlive("") + keepAlive("comedi_data_read/0/0/3/0"));
    EXPECT_EQ(morvatest::httpReply(
                  400, "1\n\nmorva: invalid string. Try '<IP>/comedi_function/par1/par2/par3...'",
                  true),
              client.reply());
    EXPECT_EQ(morvatest::httpReply(404, "1\n\nmorva: there must be a valid comedi function", true),
              client.reply());
    EXPECT_EQ(morvatest::httpReply(204, "", true), client.reply());
    EXPECT_EQ(morvatest::httpReply(
                  400, "1\n\nmorva: invalid string. Try '<IP>/comedi_function/par1/par2/par3...'",
                  true),
              client.reply());
    EXPECT_EQ(sessionReply('0', "32768"), client.reply());
    // Every refusal has its records, and its console line as before.
    srv.waitIdle();
    std::string log = morvatest::dateless(srv.readFile("log.txt"));
    EXPECT_EQ(9, morvatest::countOf(log, "OUT~"));
    EXPECT_NE(std::string::npos, log.find("~POST /x HTTP/1.1\\r\\nConnection: keep-alive\\r\\n\\r\\nOUT~"));
    EXPECT_EQ(2, morvatest::countOf(srv.console(), "morva: invalid string."));
    EXPECT_EQ(1, morvatest::countOf(srv.console(), "morva: there must be a valid comedi function"));
}

// Plain clients are served exactly as before while sessions stay open, idle or busy; an idle
// session is closed after its time, and one past the limit is answered and closed.
TEST_F(Sessions, IdleSessionsAndTheLimit) {
    start({"--session-idle", "0.5", "--max-sessions", "2"});
    // Keep-Alive gives the idle time in whole seconds, rounded down.
    auto sessionReply = [](char status, const std::string &message, bool open = true) {
        return morvatest::statusReply(status, message, open, 0);
    };
    SessionClient first(srv.port()), second(srv.port()), third(srv.port());
    first.send(keepAlive("comedi_get_maxdata/0/0/0"));
    EXPECT_EQ(sessionReply('0', "65535"), first.reply());
    second.send(keepAlive("comedi_get_maxdata/0/0/0"));
    EXPECT_EQ(sessionReply('0', "65535"), second.reply());
    third.send(keepAlive("comedi_get_maxdata/0/0/0"));
    EXPECT_EQ(sessionReply('0', "65535", false), third.reply());
    EXPECT_TRUE(third.closedByServer(1000));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request("comedi_get_maxdata/0/0/0")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_TRUE(first.closedByServer(3000));
    EXPECT_TRUE(second.closedByServer(3000));
    EXPECT_TRUE(srv.waitConsole("morva: session of 127.0.0.1 closed: no request for 0.5 s"));
    // Their places are free again.
    SessionClient fourth(srv.port());
    fourth.send(keepAlive("comedi_get_n_subdevices/0"));
    EXPECT_EQ(sessionReply('0', "3"), fourth.reply());
    fourth.send(keepAlive("comedi_get_n_subdevices/0"));
    EXPECT_EQ(sessionReply('0', "3"), fourth.reply());
}

// Header forms: the token is found among others and in any case; "close" wins; a request with
// a header block that does not ask to keep the connection is answered in HTTP and closed; one
// whose header block never ends is a plain request once the client pauses.
TEST_F(Sessions, HeaderForms) {
    start();
    struct Case {
        const char *text;
        bool session;
    } cases[] = {
        {"GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nHost: x\r\nconnection: Keep-Alive\r\n\r\n", true},
        {"GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nConnection: TE, keep-alive\r\n\r\n", true},
        {"GET /comedi_get_maxdata/0/0/0 HTTP/1.1\nConnection: keep-alive\n\n", true},
        {"GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", false},
        {"GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nX-Connection: keep-alive\r\n\r\n", false},
        {"GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"GET /comedi_get_maxdata/0/0/0 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET /comedi_get_maxdata/0/0/0 HTTP/1.0\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        SessionClient client(srv.port());
        client.send(c.text);
        EXPECT_EQ(sessionReply('0', "65535", c.session), client.reply());
        if (!c.session) {
            EXPECT_TRUE(client.closedByServer(2000));
        }
    }
    EXPECT_EQ(framed('0', "65535"),
              srv.exchange("GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nConnection: keep-alive\r\n"));
}

// curl reuses one connection for several addresses, and -f sees a failure.
TEST_F(Sessions, CurlReusesTheConnection) {
    if (system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
    start();
    std::string base = "http://127.0.0.1:" + std::to_string(srv.port()) + "/";
    std::string out = srv.dir() + "/curl.txt";
    std::string command = "curl -sS -H 'Connection: keep-alive' -w '[%{http_code}]' " + base +
                          "comedi_get_maxdata/0/0/0 " + base + "comedi_data_read/0/0/3/0 " + base +
                          "comedi_get_n_subdevices/0 >" + out + " 2>&1";
    ASSERT_EQ(0, system(command.c_str()));
    EXPECT_EQ("0\n\n65535[200]0\n\n32768[200]0\n\n3[200]", srv.readFile("curl.txt"));
    srv.waitIdle();
    EXPECT_EQ(2, morvatest::countOf(srv.console(), "Abrindo socket secundario"));
    command = "curl -sf -H 'Connection: keep-alive' " + base + "comedi_data_read/0/0/99/0 >/dev/null";
    EXPECT_EQ(22, WEXITSTATUS(system(command.c_str())));
}

}  // namespace
