// The request cycle of the real server: tokenising, rejections, dispatch, console and log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "http_replies.h"
#include "morva_server.h"

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;

namespace {

// Raw request text goes through serve, which pairs what came back on the socket with the console
// text printed for that request. Most requests here get an empty reply, so the console slice is
// what shows how far one got: byte count, token lines, then either a rejection line or the token
// count and function name. The log file is read separately, and it spans all the requests a test
// has sent.
struct Served {
    std::string reply;
    std::string console;  // what the server printed for this request
};

// Sends one request and returns the reply with the console lines printed for it, which end
// with `lastLine`.
Served serve(MorvaServer &srv, const std::string &text, const std::string &lastLine) {
    // Taken before sending, so that the slice leaves out the start-up lines and the output of
    // earlier requests.
    size_t mark = srv.console().size();
    // The same line may already stand on the console, so waiting for its mere presence could end
    // at once on an old copy. In the rejection table the first four cases share kInvalid: the
    // fourth finds three copies and waits for a fourth.
    int before = morvatest::countOf(srv.console(), lastLine);
    Served s;
    s.reply = srv.exchange(text);
    // The end of the exchange does not prove that the console text has arrived, hence the wait
    // before slicing. ASSERT cannot be used in a function that returns a value, so a timeout is
    // recorded and the slice is returned as it is.
    EXPECT_TRUE(srv.waitConsoleCount(lastLine, before + 1)) << "no '" << lastLine << "' for "
                                                            << text;
    s.console = srv.console().substr(mark);
    return s;
}

// Renders the server's token listing, one numbered line per token. No tokens give an empty string,
// so for an empty request the byte count must be followed directly by the rejection line.
std::string tokenLines(const std::vector<std::string> &tokens) {
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i)
        out += "token [" + std::to_string(i) + "] = '" + tokens[i] + "'\n";
    return out;
}

// GoogleTest builds a new fixture object for each test, so console and log start afresh with a
// server of their own. If the start fails, the fatal failure in SetUp keeps the test body from
// running.
class Spine : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(srv.start()) << srv.errors(); }
    // The client address as the server prints it (IPv4, or IPv4-mapped on an IPv6 socket).
    std::string clientAddress() {
        std::smatch m;
        // The match holds iterators into the searched text, which must therefore outlive it in a
        // local. The first connection line of the whole console is used, so a request must have
        // been served before; otherwise the result is empty.
        std::string text = srv.console();
        if (!std::regex_search(text, m, std::regex("morva: connected to (\\S+)\n"))) return "";
        return m[1];
    }
    MorvaServer srv;
};

// Whole lines with their line feed: they serve both as the line to wait for and as the end of the
// expected block.
const char kInvalid[] = "morva: invalid string. Try '<IP>/comedi_function/par1/par2/par3...'\n";
const char kNotGet[] = "morva: first argument of sent message must be GET\n";
const char kNoComedi[] = "morva: there must be a valid comedi function\n";

TEST_F(Spine, RejectedRequestsGetTheirLineAndNoReply) {
    // The rows also fix the order of the checks. Too few tokens comes first: "POST /x" has two and
    // gets kInvalid, whereas "POST /comedi_open/0" has three and gets kNotGet. The function name
    // is looked at last. In "GET /comedi_open/HTTP/0" the HTTP item ends the list, so the 0 after
    // it does not count and two tokens remain.
    const struct {
        std::string text;
        std::vector<std::string> tokens;
        const char *line;
    } cases[] = {
        {"", {}, kInvalid},
        {"GET /comedi_open HTTP/1.1", {"GET", "comedi_open"}, kInvalid},
        {"POST /x", {"POST", "x"}, kInvalid},
        {"GET /comedi_open/HTTP/0", {"GET", "comedi_open"}, kInvalid},
        {"POST /comedi_open/0", {"POST", "comedi_open", "0"}, kNotGet},
        {"get /comedi_open/0/ HTTP/1.1", {"get", "comedi_open", "0"}, kNotGet},
        {"GETX /comedi_open/0", {"GETX", "comedi_open", "0"}, kNotGet},
        {"GET /open/0 HTTP/1.1", {"GET", "open", "0"}, kNoComedi},
        {"GET /Comedi_open/0", {"GET", "Comedi_open", "0"}, kNoComedi},
    };
    for (const auto &c : cases) {
        Served s = serve(srv, c.text, c.line);
        EXPECT_EQ("", s.reply) << c.text;
        std::string bytes = "morva: number of bytes received: " + std::to_string(c.text.size()) + "\n";
        // Searched as one string, so the three parts must follow each other with nothing between.
        EXPECT_NE(std::string::npos, s.console.find(bytes + tokenLines(c.tokens) + c.line))
            << c.text << "\n" << s.console;
        EXPECT_EQ(std::string::npos, s.console.find("Number of tokens")) << c.text;
    }
}

// Blanks and slashes both separate, and runs of them count as one, so "GET/comedi_close/0" splits
// like the usual form. Whatever follows the HTTP item is dropped.
TEST_F(Spine, AcceptedFormsGiveTheSameTokens) {
    const std::string forms[] = {
        "GET /comedi_close/0/ HTTP/1.1",
        "GET /comedi_close/0",
        "GET/comedi_close/0",
        "GET //comedi_close//0/ HTTP/1.1",
        "  //GET//  //comedi_close//  //0//",
        "GET /comedi_close/0/ HTTP/1.1 trailing",
        "GET /comedi_close/0/ HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /comedi_close/0 HTTPS",  // only "HTTP" ends the list
    };
    for (const auto &text : forms) {
        Served s = serve(srv, text, "function = comedi_close\n");
        // comedi_close says nothing; a request with a header block is told so in HTTP.
        bool http = text.find("\r\n\r\n") != std::string::npos;
        EXPECT_EQ(http ? morvatest::httpReply(204, "") : "", morvatest::dateless(s.reply)) << text;
        std::vector<std::string> tokens = {"GET", "comedi_close", "0"};
        // This form alone yields a fourth token, so its expected count is 4 instead of 3.
        if (text.find("HTTPS") != std::string::npos) tokens.push_back("HTTPS");
        std::string expected = tokenLines(tokens) + "Number of tokens: " +
                               std::to_string(tokens.size()) + "\nfunction = comedi_close\n";
        EXPECT_NE(std::string::npos, s.console.find(expected)) << text << "\n" << s.console;
    }
}

TEST_F(Spine, TwelveItemsKeepTheFirstTen) {
    std::string text = "GET /comedi_close";
    std::vector<std::string> tokens = {"GET", "comedi_close"};
    for (int i = 1; i <= 10; ++i) {
        text += "/p" + std::to_string(i);
        // The request carries GET, the function and p1 to p10, twelve items. The expected list
        // stops at ten, which makes p8 the last one kept and p9 the first one lost.
        if (tokens.size() < 10) tokens.push_back("p" + std::to_string(i));
    }
    Served s = serve(srv, text + " HTTP/1.1", "function = comedi_close\n");
    EXPECT_NE(std::string::npos,
              s.console.find(tokenLines(tokens) + "Number of tokens: 10\nfunction = comedi_close\n"))
        << s.console;
    EXPECT_EQ(std::string::npos, s.console.find("p9"));
}

// These names all contain "comedi_" and so pass the check that stops "open" and "Comedi_open" in
// the rejection table. They are refused a stage later, with another line and before any "function
// = " line is printed.
TEST_F(Spine, UnknownNamesAreRefusedByTheExecutor) {
    for (const std::string name : {"comedi_nothing", "my_comedi_thing", "xcomedi_open", "comedi_Open"}) {
        std::string line = "server: function " + name +
                           " is not supported by this server or does not exist.\n";
        Served s = serve(srv, request(name + "/0"), line);
        EXPECT_EQ("", s.reply) << name;
        EXPECT_EQ(std::string::npos, s.console.find("function = ")) << name;
    }
}

TEST_F(Spine, ConsoleShowsConnectionBeforeReading) {
    Served s = serve(srv, request("comedi_close/0/"), "function = comedi_close\n");
    std::string addr = clientAddress();
    ASSERT_FALSE(addr.empty());
    // The address may hold dots and colons, so each gets a backslash to match literally. The 29
    // bytes are "GET /comedi_close/0/ HTTP/1.1": 20 up to the last slash and 9 for the rest.
    std::regex expected(
        "^Abrindo socket secundario [0-9]+\nmorva: connected to " + std::regex_replace(addr, std::regex("[.:]"), "\\$&") +
        "\nmorva: number of bytes received: 29\ntoken \\[0\\] = 'GET'\n");
    EXPECT_TRUE(std::regex_search(s.console, expected)) << s.console;
}

TEST_F(Spine, TrafficLogHoldsInRecordsAndNoOutForUnanswered) {
    serve(srv, request("comedi_close/0/"), "function = comedi_close\n");
    serve(srv, "POST /x", kInvalid);
    std::string addr = clientAddress();
    std::string log = srv.readFile("log.txt");
    std::string when = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n";
    std::string a = std::regex_replace(addr, std::regex("[.:]"), "\\$&");
    // Records follow each other without a separator, hence "1.1IN~" in the middle. The whole log
    // must match, so an OUT record for either unanswered request would fail the test.
    std::regex expected("^IN~" + a + "~" + when + "~GET /comedi_close/0/ HTTP/1\\.1IN~" + a + "~" +
                        when + "~POST /x$");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(Spine, ClientThatClosesAtOnceIsAnEmptyRequest) {
    int fd = morvatest::connectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    // Ends the client's sending side but leaves its receiving side open, so the next step can
    // still see the server close without a reply.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ("", morvatest::readToEnd(fd));
    close(fd);
    ASSERT_TRUE(srv.waitConsole(std::string("morva: number of bytes received: 0\n") + kInvalid));
    // The next client is served normally.
    Served s = serve(srv, request("comedi_close/0/"), "function = comedi_close\n");
    EXPECT_EQ("", s.reply);
}

// Health checks and port probes: their records stay, but under --quiet they print nothing.
TEST(EmptyConnections, AreLoggedAndSilentUnderQuiet) {
    MorvaServer srv;
    // Must be set before start, which is why this test has its own server instead of the Spine
    // fixture.
    srv.args.push_back("--quiet");
    ASSERT_TRUE(srv.start()) << srv.errors();
    size_t startUp = srv.console().size();
    for (int i = 0; i < 4; ++i) {
        int fd = morvatest::connectLoopback(srv.port());
        ASSERT_GE(fd, 0);
        if (i % 2 == 1) {  // reset instead of a close
            // Linger switched on with a time of zero makes close send a reset instead of an
            // orderly end.
            struct linger hard = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
            shutdown(fd, SHUT_WR);
            EXPECT_EQ("", morvatest::readToEnd(fd));
        }
        close(fd);
    }
    // Besides showing that the server still answers, this request puts a record after the last
    // empty one, which the pattern below needs.
    EXPECT_EQ(framed('0', "Comedi input opened successfully"),
              srv.exchange(request("comedi_open/0")));
    srv.waitIdle();
    EXPECT_EQ(startUp, srv.console().size()) << srv.console().substr(startUp);
    EXPECT_EQ("", srv.errors());
    // The closed ones leave an IN record with an empty request, as they always have.
    std::string log = srv.readFile("log.txt");
    // The lookahead requires the next record to begin right after the time, so the request text is
    // empty, and leaves that "IN~" unconsumed for the next match. Of the four connections, the two
    // half-closed ones (i = 0 and 2) must match.
    std::regex emptyRecord("IN~127\\.0\\.0\\.1~[^\n]*\n~(?=IN~)");
    EXPECT_EQ(2, std::distance(std::sregex_iterator(log.begin(), log.end(), emptyRecord),
                               std::sregex_iterator()))
        << log;
}

TEST_F(Spine, ClientThatResetsDoesNotEndTheServer) {
    for (int i = 0; i < 3; ++i) {
        int fd = morvatest::connectLoopback(srv.port());
        ASSERT_GE(fd, 0);
        std::string text = request("comedi_close/0/");
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
        struct linger hard = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);  // RST
    }
    Served s = serve(srv, "GET /comedi_nothing/1", "comedi_nothing is not supported");
    // The request above was answered after three resets; this confirms that the process has not
    // exited since.
    EXPECT_EQ(-1, srv.waitExit(0)) << "server ended";
}

TEST_F(Spine, LongRequestsKeepTheirFirst1023Characters) {
    // The sizes lie just below, at and just above the limit, and far beyond it. The console still
    // reports the full size, 3000 for the last.
    for (size_t size : {1022u, 1023u, 1024u, 3000u}) {
        std::string head = "GET /comedi_close/0/";
        std::string text = head + std::string(size - head.size(), 'a');
        size_t logBefore = srv.readFile("log.txt").size();
        // The client keeps its end open and waits: the server must not wait for ever.
        Served s = serve(srv, text, "function = comedi_close\n");
        EXPECT_EQ("", s.reply);
        EXPECT_NE(std::string::npos,
                  s.console.find("morva: number of bytes received: " + std::to_string(size) + "\n"))
            << size << "\n" << s.console;
        std::string record = srv.readFile("log.txt").substr(logBefore);
        std::string kept = text.substr(0, std::min<size_t>(size, 1023));
        // Guards the subtraction below, which would wrap round if the record were shorter than the
        // kept text.
        ASSERT_GE(record.size(), kept.size());
        EXPECT_EQ(kept, record.substr(record.size() - kept.size())) << size;
        // The head has 20 characters, so at most 1003 of the letters fit in 1023. A run of 1004
        // would mean that character 1024 was kept.
        EXPECT_EQ(std::string::npos, record.find(std::string(1024 - head.size(), 'a'))) << size;
    }
}

TEST_F(Spine, StaleParametersNeverReachTheExecutor) {
    // A long request leaves tokens behind; a short one after it must see only its own.
    serve(srv, request("comedi_close/1/2/3/4/5/6/7/8"), "function = comedi_close\n");
    // The request before it filled all ten token places; this one must count just GET, the
    // function and 9.
    Served s = serve(srv, request("comedi_close/9"), "function = comedi_close\n");
    EXPECT_NE(std::string::npos, s.console.find("Number of tokens: 3\n"));
}

}  // namespace
