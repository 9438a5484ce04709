// The server's files and start-up: traffic log, debug file, port, exit statuses, options.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "morva_server.h"

using morvatest::MorvaServer;
using morvatest::request;

namespace {

// Runs the server as a separate process and judges it from outside, by its console text, standard
// error, exit status and the files in its directory. The ServerFiles tests put the obstacle in
// place (an old debug file, a directory where a file belongs, a taken port), then wait for a
// console message or the exit before checking results. The options test instead runs the binary
// through a shell once per table row.
TEST(ServerFiles, DebugFileIsTruncatedByExecutedRequestsOnly) {
    MorvaServer srv;
    srv.writeFile("debug.txt", "left from before\n");
    ASSERT_TRUE(srv.start());
    srv.exchange("GET /open/0");  // rejected by the tokeniser: the executor never runs
    ASSERT_TRUE(srv.waitConsole("morva: there must be a valid comedi function\n"));
    EXPECT_EQ("left from before\n", srv.readFile("debug.txt"));
    srv.exchange(request("comedi_nothing/0"));  // executed, even though nothing runs
    ASSERT_TRUE(srv.waitConsole("comedi_nothing is not supported"));
    EXPECT_EQ("", srv.readFile("debug.txt"));
    struct stat st;
    // Empty text alone might also come from a file that is gone; stat shows that it was emptied,
    // not removed.
    EXPECT_EQ(0, stat((srv.dir() + "/debug.txt").c_str(), &st));
}

TEST(ServerFiles, UnopenableTrafficLogEndsTheServerBeforeItBinds) {
    MorvaServer srv;
    // A directory under the log's name makes opening it for writing fail with EISDIR, even for
    // root, whom file permissions would not stop.
    ASSERT_EQ(0, mkdir((srv.dir() + "/log.txt").c_str(), 0755));
    EXPECT_FALSE(srv.start());
    EXPECT_EQ(13, srv.waitExit());
    EXPECT_EQ("Is a directory: server log file failure: log.txt.\n", srv.errors());
    EXPECT_EQ("", srv.console());  // no socket was ever opened
}

TEST(ServerFiles, UnopenableDebugFileEndsTheServerWithoutReply) {
    MorvaServer srv;
    ASSERT_TRUE(srv.start());
    // Made after start() has succeeded: the debug file is opened when a request is executed, so
    // the failure strikes there and not at start-up.
    ASSERT_EQ(0, mkdir((srv.dir() + "/debug.txt").c_str(), 0755));
    EXPECT_EQ("", srv.exchange(request("comedi_close/0")));
    EXPECT_EQ(13, srv.waitExit());
    EXPECT_EQ("Is a directory: server debug file failure: debug.txt.\n", srv.errors());
}

TEST(ServerFiles, TakenPortEndsTheServerWithStatusOne) {
    int holder = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // holds IPv4 too
    struct sockaddr_in6 addr {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    ASSERT_EQ(0, bind(holder, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(holder, 1));
    socklen_t len = sizeof addr;
    // The holder was bound with port 0, so the kernel chose a free port; getsockname tells which
    // one the server must then fail to take.
    getsockname(holder, reinterpret_cast<struct sockaddr *>(&addr), &len);
    MorvaServer srv;
    srv.args = {"--simulate", "--port", std::to_string(ntohs(addr.sin6_port))};
    EXPECT_FALSE(srv.start());
    EXPECT_EQ(1, srv.waitExit());
    std::string err = srv.errors();
    EXPECT_NE(std::string::npos, err.find("morva: bind: Address already in use\n")) << err;
    // The message is 42 characters with its newline and must come last. Without the size check, a
    // shorter text would make size() - 42 wrap round and substr throw.
    EXPECT_TRUE(err.size() >= 42 &&
                err.substr(err.size() - 42) == "morva: could not bind port to any socket.\n")
        << err;
    EXPECT_EQ(std::string::npos, srv.console().find("waiting calls"));
    close(holder);
}

TEST(ServerOptions, CommandLine) {
    const struct {
        std::string args;
        int status;
        const char *out;  // expected on standard output or error
    } cases[] = {
        {"--help", 0, "Usage: morva [OPTION]..."},
        {"--version", 0, "morva "},
        {"--bogus", 2, "Usage: morva"},
        {"--port", 2, "Usage: morva"},
        {"--port 70000", 2, "invalid port '70000'"},
        {"--port 12ab", 2, "invalid port '12ab'"},
        {"extra", 2, "unexpected argument 'extra'"},
    };
    for (const auto &c : cases) {
        std::string cmd = MorvaServer::binary() + " " + c.args + " 2>&1 </dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose returns a wait status, not the exit code, hence WEXITSTATUS. The pipe is read to
        // its end first, so the program is never cut off while writing.
        int status = pclose(p);
        EXPECT_EQ(c.status, WEXITSTATUS(status)) << c.args;
        EXPECT_NE(std::string::npos, out.find(c.out)) << c.args << ": " << out;
    }
}

}  // namespace
