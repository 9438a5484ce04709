// Listen addresses and the peer allowlist through the real binary on loopback: who reaches the
// server, who is served, who is closed unanswered, and how each shows on the console and in
// the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include "access_test_support.h"
#include "setup_test_support.h"

using namespace morvatest;
using namespace accesstest;

namespace {

// The status line, a blank line, the result 0 and another blank line. It is compared as a prefix,
// because the text of a successful reply follows it.
const std::string kServed = "HTTP/1.0 200 OK\n\n0\n\n";

struct Client {
    std::string source, destination;
    Outcome expected;
};

// One server configuration and the clients tried against it in order, on the same running server.
// The clients of a case that get as far as the log have different addresses, so a record left by
// an earlier one cannot satisfy or spoil the check of a later one.
struct Case {
    const char *name;
    // Appended to the arguments a MorvaServer starts with, not put in their place.
    std::vector<std::string> args;
    bool needsIPv6;
    std::vector<Client> clients;
};

// What the server recorded for one client, against what was expected of it.
::testing::AssertionResult outcomeShows(MorvaServer &server, const Client &c,
                                        const Exchange &e) {
    const std::string seen = c.source.empty() ? c.destination : c.source;
    // An IPv4 peer is shown dotted, also where an IPv6 socket took it.
    const std::string shown = seen.rfind("::ffff:", 0) == 0 ? seen.substr(7) : seen;
    const std::string log = server.readFile("log.txt");
    const std::string console = server.console();
    const bool logged = log.find("IN~" + shown + "~") != std::string::npos;
    const bool denyRecord = log.find("DENY~" + shown + "~") != std::string::npos;
    const bool denyLine =
        console.find("morva: " + shown + " is not allowed: connection closed\n") != std::string::npos;
    switch (c.expected) {
        // Nobody listens on that address, so a failed connect is the whole evidence; log and
        // console are not consulted.
        case Outcome::Refused:
            if (e.connectResult == -1) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "connection was accepted";
        case Outcome::Served:
            // The last condition looks at the whole log, so an IPv4 peer recorded in its ::ffff:
            // form fails the check even when a dotted record is there too.
            if (e.connectResult == 0 && e.reply.rfind(kServed, 0) == 0 && logged && !denyRecord &&
                log.find("::ffff:") == std::string::npos)
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "reply '" << e.reply << "', log:\n" << log;
        case Outcome::Denied:
            // The connect itself succeeds, since the kernel completes it before the server can
            // judge the peer. Denial therefore shows as an empty reply, a DENY record without an
            // IN record, and the console line.
            if (e.connectResult == 0 && e.reply.empty() && !logged && denyRecord && denyLine)
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure()
                   << "reply '" << e.reply << "', log:\n" << log << "\nconsole:\n" << console;
    }
    // Reached when expected holds none of the three outcomes; a value added to Outcome without a
    // case here fails the test instead of passing.
    return ::testing::AssertionFailure();
}

// The set-up programs on the recording stand-in, with the driver table, and an allowlist.
void setUpPrograms(MorvaServer &server, const std::string &allow) {
    // Written before start(), which the callers run after this function.
    server.writeFile("comedi-driver.conf", setuptest::kTable);
    // The assignment replaces the default arguments, so --simulate has to be named again.
    // FAKE_TOOL stands for both programs, and no real driver is loaded.
    server.args = {"--simulate", "--modprobe", FAKE_TOOL, "--comedi-config", FAKE_TOOL,
                   "--allow", allow};
}

}  // namespace

TEST(ListenAndAllow, TableOfAddressesAndAllowlists) {
    // Probed once for the whole table. Without an IPv6 loopback the rows that need it are passed
    // over and the IPv4 rows still run, which skipping the test would prevent.
    const bool v6 = haveIPv6Loopback();
    if (!v6) std::cout << kNoIPv6 << "\n";
    const Outcome S = Outcome::Served, D = Outcome::Denied, R = Outcome::Refused;
    const std::vector<Case> cases = {
        {"no options: everyone, as before", {}, false,
         {{"127.0.0.1", "127.0.0.1", S}, {"127.0.0.2", "127.0.0.1", S}}},
        {"one address", {"--allow", "127.0.0.1"}, false,
         {{"127.0.0.1", "127.0.0.1", S}, {"127.0.0.2", "127.0.0.1", D}}},
        {"a network", {"--allow", "127.0.0.0/8"}, false,
         {{"127.0.0.2", "127.0.0.1", S}, {"127.0.0.1", "127.0.0.1", S}}},
        {"a /31 and a list", {"--allow", "10.0.0.0/8, 127.0.0.2/31"}, false,
         {{"127.0.0.3", "127.0.0.1", S}, {"127.0.0.4", "127.0.0.1", D}}},
        {"repeated --allow adds", {"--allow", "127.0.0.2", "--allow", "127.0.0.3"}, false,
         {{"127.0.0.3", "127.0.0.1", S}, {"127.0.0.2", "127.0.0.1", S}, {"127.0.0.1", "127.0.0.1", D}}},
        {"listen on one IPv4 address", {"--listen", "127.0.0.2"}, false,
         {{"127.0.0.2", "127.0.0.2", S}, {"", "127.0.0.1", R}}},
        {"IPv6 only", {"--listen", "[::1]"}, true, {{"", "::1", S}, {"", "127.0.0.1", R}}},
        {"both loopbacks, one port", {"--listen", "127.0.0.1", "--listen", "[::1]"}, true,
         {{"", "::1", S}, {"", "127.0.0.1", S}, {"127.0.0.1", "127.0.0.2", R}}},
        {"dual-stack [::]: IPv4 peers shown dotted", {"--listen", "[::]"}, true,
         {{"", "127.0.0.1", S}, {"127.0.0.2", "127.0.0.1", S}, {"", "::1", S}}},
        {"*: every address of both families", {"--listen", "*"}, true,
         {{"127.0.0.2", "127.0.0.2", S}, {"", "::1", S}}},
        {"dual-stack with an IPv4 allowlist", {"--listen", "[::]", "--allow", "127.0.0.1"}, true,
         {{"127.0.0.1", "127.0.0.1", S}, {"127.0.0.2", "127.0.0.1", D}, {"", "::1", D}}},
        {"dual-stack with an IPv6 allowlist", {"--listen", "[::]", "--allow", "::1/128"}, true,
         {{"", "::1", S}, {"127.0.0.1", "127.0.0.1", D}}},
        {"an IPv4 network in IPv6 form", {"--listen", "[::]", "--allow", "::ffff:127.0.0.0/104"},
         true, {{"127.0.0.2", "127.0.0.1", S}, {"", "::1", D}}},
        {"localhost", {"--listen", "[::]", "--allow", "localhost"}, true,
         {{"127.0.0.2", "127.0.0.1", S}, {"", "::1", S}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsIPv6 && !v6) continue;
        // A new server for each row, so that log and console start empty and no allowlist carries
        // over.
        MorvaServer server;
        server.args.insert(server.args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(server.start()) << server.errors();
        for (const Client &client : c.clients) {
            // A failure names the row through the outer trace and the client through this one.
            SCOPED_TRACE(client.source + " -> " + client.destination + ": " +
                         outcomeName(client.expected));
            Exchange e = exchangeFrom(client.source, client.destination, server.port(),
                                      request("comedi_open/0"));
            EXPECT_TRUE(outcomeShows(server, client, e));
        }
        // Denials are reported on the console and in the log; error output stays empty in every
        // row.
        EXPECT_EQ(server.errors(), "");
    }
}

// The deny record is one line of its own kind; the records around it stay as they were.
TEST(ListenAndAllow, DenyRecordIsOneLineBetweenExchanges) {
    MorvaServer server;
    server.args.insert(server.args.end(), {"--allow", "127.0.0.1"});
    ASSERT_TRUE(server.start());
    // The denied peer comes first so that its record has to open the log, which the prefix check
    // below relies on.
    ASSERT_EQ(exchangeFrom("127.0.0.2", "127.0.0.1", server.port(), request("comedi_open/0")).reply,
              "");
    ASSERT_EQ(server.exchange(request("comedi_open/0")).rfind(kServed, 0), 0u);
    std::string log = server.readFile("log.txt");
    ASSERT_EQ(log.rfind("DENY~127.0.0.2~", 0), 0u) << log;
    size_t end = log.find('\n');
    // The prefix is 15 characters, so with ctime's 24 the line feed is at index 39. Anything added
    // to the record moves it.
    EXPECT_EQ(end, strlen("DENY~127.0.0.2~") + 24) << "ctime's 24 characters and its line feed";
    EXPECT_EQ(log.compare(end + 1, 13, "IN~127.0.0.1~"), 0) << log;
    EXPECT_EQ(countOf(log, "DENY~"), 1);
}

// A peer refused while a set-up program runs is recorded after that request's OUT record, so
// that no reader finds anything between a request and its reply.
TEST(ListenAndAllow, DenialDuringASetUpProgramFollowsItsReply) {
    MorvaServer server;
    setUpPrograms(server, "127.0.0.1");
    // The second of sleep is the window in which the other peer has to connect while the program
    // is still running.
    server.writeFile("fake-script.sh", "sleep 1\nexit 0\n");
    ASSERT_TRUE(server.start());
    int slow = connectLoopback(server.port());
    ASSERT_GE(slow, 0);
    std::string path = request("comedi_modprobe/-v/boardA/");
    // Written by hand because the reply must not be awaited yet: the test needs this request
    // pending while it connects a second time.
    ASSERT_EQ(write(slow, path.data(), path.size()), static_cast<ssize_t>(path.size()));
    // Without this wait the denied peer could arrive before the program runs, and the order of the
    // records would prove nothing.
    ASSERT_TRUE(server.waitConsole("child process starts"));
    EXPECT_EQ(exchangeFrom("127.0.0.2", "127.0.0.1", server.port(), request("comedi_open/0")).reply,
              "");
    ASSERT_TRUE(server.waitConsole("morva: 127.0.0.2 is not allowed: connection closed\n"));
    // Reading to the end also makes sure the slow request is finished before the log is read.
    EXPECT_NE(readToEnd(slow).find(kServed), std::string::npos);
    close(slow);
    std::string log = server.readFile("log.txt");
    // A record that is missing gives npos, the largest size_t. With deny asserted to be present, a
    // missing IN or OUT makes one of the two comparisons below fail.
    size_t in = log.find("IN~127.0.0.1~"), out = log.find("OUT~"), deny = log.find("DENY~127.0.0.2~");
    ASSERT_NE(deny, std::string::npos) << log;
    EXPECT_LT(in, out);
    EXPECT_LT(out, deny) << log;
    EXPECT_EQ(log.back(), '\n');
}

// Denied peers get nothing run for them: a set-up request from a denied peer starts no program,
// where the same request from an allowed peer does.
TEST(ListenAndAllow, DeniedPeersStartNothing) {
    MorvaServer server;
    setUpPrograms(server, "127.0.0.2");
    ASSERT_TRUE(server.start());
    // The same text is sent by both peers, so the source address is the one thing that differs
    // between them.
    const std::string modprobe = request("comedi_modprobe/-v/boardA/");
    EXPECT_EQ(exchangeFrom("127.0.0.1", "127.0.0.1", server.port(), modprobe).reply, "");
    EXPECT_FALSE(setuptest::programRan(server));
    // The refused request leaves no trace as a request: no IN record, and nothing in debug.txt.
    EXPECT_EQ(server.readFile("log.txt").find("IN~"), std::string::npos);
    EXPECT_EQ(server.readFile("debug.txt"), "");
    Exchange allowed = exchangeFrom("127.0.0.2", "127.0.0.1", server.port(), modprobe);
    EXPECT_NE(allowed.reply.find("0\n\n"), std::string::npos) << allowed.reply;
    EXPECT_TRUE(setuptest::programRan(server));
}

// With several listening sockets the loop waits on all of them: a peer that holds one back
// with an unfinished request does not keep the other from being served.
TEST(ListenAndAllow, SeveralListenersAreServedAtOnce) {
    MorvaServer server;
    server.args.insert(server.args.end(), {"--listen", "127.0.0.1", "--listen", "127.0.0.2"});
    ASSERT_TRUE(server.start());
    // Both listeners share one port number. Waiting for the second one's line keeps the
    // connections below from coming before it is ready.
    ASSERT_TRUE(server.waitConsole("morva: listening on 127.0.0.2:" + std::to_string(server.port())));
    int silent = connectFrom("", "127.0.0.1", server.port());
    ASSERT_GE(silent, 0);
    // 14 bytes that break off inside the function name with no line end, so the server cannot take
    // the request as complete.
    ASSERT_EQ(write(silent, "GET /comedi_op", 14), 14);
    EXPECT_EQ(exchangeFrom("", "127.0.0.2", server.port(), request("comedi_open/0")).reply.rfind(
                  kServed, 0),
              0u);
    // Closed after the other exchange, so the unfinished request was pending all through it.
    close(silent);
}

TEST(ListenAndAllow, MalformedSettingsAreRefusedAtStartNamingTheText) {
    MorvaServer dir;  // a working directory only
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--allow", "10.0.0.1/8"},  {"--allow", "10.0.0.0/33"}, {"--allow", "::1/129"},
        {"--allow", "300.1.1.1"},   {"--allow", "10.0.0.0/"},   {"--allow", "10.0.0.0/x"},
        {"--allow", "10.1"},        {"--allow", "fe80::/10/2"}, {"--allow", "lab.example"},
        {"--allow", "10.0.0.0/8,"}, {"--allow", ""},            {"--allow", "-1.0.0.0/8"},
        {"--listen", "[::1"},       {"--listen", "[::1]3490"},  {"--listen", "127.0.0.1:70000"},
        {"--listen", "localhost"},  {"--listen", "[127.0.0.1]"}, {"--listen", "127.0.0.1:"},
        {"--listen", "1.2.3"},      {"--listen", "*:x"},
    };
    for (const auto &[option, text] : cases) {
        SCOPED_TRACE(option + " '" + text + "'");
        RunResult run = runMorva(dir.dir(), {"--port", "0", "--simulate", option, text});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("morva: invalid "), std::string::npos) << run.err;
        // For the empty text this asks for a pair of quotes with nothing between them.
        EXPECT_NE(run.err.find("'" + text + "'"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("waiting calls"), std::string::npos);
    }
}

TEST(ListenAndAllow, AnAddressThatCannotBeBoundEndsTheServerWithStatusOne) {
    MorvaServer dir;
    // 192.0.2.1 (documentation range) is not an address of this host.
    RunResult run = runMorva(dir.dir(), {"--port", "0", "--simulate", "--listen", "127.0.0.1",
                                   "--listen", "192.0.2.1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("morva: bind: Cannot assign requested address"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("morva: could not bind 192.0.2.1"), std::string::npos) << run.err;
    // With --port 0 an address without a port means port 0 too, so both spellings name the same
    // listener. This counts as a wrong setting, hence status 2 and not the 1 of a failed bind.
    RunResult twice = runMorva(dir.dir(), {"--port", "0", "--simulate", "--listen", "127.0.0.1",
                                     "--listen", "127.0.0.1:0"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.err.find("listen address '127.0.0.1:0' is given twice"), std::string::npos)
        << twice.err;
}

// The allowlist covers the HTTP port as well: its pages show the board's inputs.
TEST(ListenAndAllow, HttpPortRefusesTheSamePeers) {
    MorvaServer server;
    server.args.insert(server.args.end(), {"--http-port", "0", "--allow", "127.0.0.2"});
    ASSERT_TRUE(server.start());
    // Port 0 lets the system choose, so the number is known from this line alone and has to be
    // awaited before it is parsed.
    ASSERT_TRUE(server.waitConsole("morva: HTTP port "));
    std::string console = server.console();
    size_t at = console.find("morva: HTTP port ") + strlen("morva: HTTP port ");
    // atoi stops at the first character after the digits, so the rest of the console text does not
    // matter.
    int httpPort = atoi(console.c_str() + at);
    // Connection: close makes the server end the connection after its reply; HTTP/1.1 would
    // otherwise keep it open while the client waits for the end.
    const std::string get = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(exchangeFrom("127.0.0.1", "127.0.0.1", httpPort, get).reply, "");
    EXPECT_TRUE(server.waitConsole("morva: 127.0.0.1 is not allowed: connection closed\n"));
    EXPECT_NE(server.readFile("log.txt").find("DENY~127.0.0.1~"), std::string::npos);
    EXPECT_EQ(exchangeFrom("127.0.0.2", "127.0.0.1", httpPort, get).reply.rfind("HTTP/1.1 200", 0),
              0u);
}
