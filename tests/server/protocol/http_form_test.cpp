// The two reply forms: a request with a header block is answered in HTTP/1.1 (its code, length
// and date), one without gets the original bytes; --plain-replies answers every request in the
// original form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_replies.h"
#include "morva_server.h"

namespace {

using morvatest::framed;
using morvatest::httpReply;
using morvatest::MorvaServer;
using morvatest::statusReply;

const std::string kHeaders = " HTTP/1.1\r\nHost: morva\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
const char kNotSupported[] =
    "server: function comedi_nothing is not supported by this server or does not exist.";
const char kInvalid[] = "morva: invalid string. Try '<IP>/comedi_function/par1/par2/par3...'";

struct Case {
    std::string request;
    std::string reply;       // by default
    std::string plainReply;  // with --plain-replies
};

// Each request after comedi_open, on a connection of its own; the reply's date left out.
void expectReplies(const std::vector<Case> &cases) {
    for (bool plain : {false, true}) {
        MorvaServer srv;
        if (plain) srv.args.push_back("--plain-replies");
        ASSERT_TRUE(srv.start()) << srv.errors();
        ASSERT_EQ(framed('0', "Comedi input opened successfully"),
                  srv.exchange("GET /comedi_open/0 HTTP/1.1"));
        for (const Case &c : cases) {
            SCOPED_TRACE((plain ? "--plain-replies: " : "") + c.request);
            EXPECT_EQ(plain ? c.plainReply : c.reply, morvatest::dateless(srv.exchange(c.request)));
        }
    }
}

TEST(ReplyForms, ChosenByTheHeaderBlock) {
    expectReplies({
        // Without a header block: the original bytes, whatever the version or line end.
        {"GET /comedi_get_maxdata/0/0/0 HTTP/1.1", framed('0', "65535"), framed('0', "65535")},
        {"GET /comedi_get_maxdata/0/0/0", framed('0', "65535"), framed('0', "65535")},
        {"GET /comedi_get_maxdata/0/0/0 HTTP/1.1\n", framed('0', "65535"), framed('0', "65535")},
        {"GET /comedi_data_read/0/0/99/0 HTTP/1.1", framed('1', "Invalid argument"),
         framed('1', "Invalid argument")},
        {"GET /comedi_nothing/0 HTTP/1.1", "", ""},
        {"GET /comedi_close/0 HTTP/1.1", "", ""},
        {"POST /comedi_open/0 HTTP/1.1", "", ""},
        // With one: the code of the outcome, the same body.
        {"GET /comedi_get_maxdata/0/0/0" + kHeaders, statusReply('0', "65535"),
         framed('0', "65535")},
        {"GET /comedi_data_read/0/0/99/0" + kHeaders, statusReply('1', "Invalid argument"),
         framed('1', "Invalid argument")},
        {"GET /comedi_get_n_subdevices/0 HTTP/1.0\r\n\r\n", statusReply('0', "3"),
         framed('0', "3")},
        {"GET /comedi_get_n_subdevices/0 HTTP/1.1\nHost: x\n\n", statusReply('0', "3"),
         framed('0', "3")},
        {"GET /comedi_nothing/0" + kHeaders, httpReply(404, std::string("1\n\n") + kNotSupported),
         ""},
        {"GET /favicon.ico" + kHeaders, httpReply(400, std::string("1\n\n") + kInvalid), ""},
        {"GET /" + kHeaders, httpReply(400, std::string("1\n\n") + kInvalid), ""},
        {"HEAD /comedi_open/0" + kHeaders,
         httpReply(400, "1\n\nmorva: first argument of sent message must be GET"), ""},
        {"GET /open/0" + kHeaders,
         httpReply(404, "1\n\nmorva: there must be a valid comedi function"), ""},
        {"GET /comedi_close/0" + kHeaders, httpReply(204, ""), ""},
        {"GET /comedi_modprobe/-v" + kHeaders,
         statusReply('1', "comedi_modprobe: missing parameters; needs option/board"),
         framed('1', "comedi_modprobe: missing parameters; needs option/board")},
    });
}

// A header block is read whole up to 8 KiB, so that Connection: keep-alive is seen wherever it
// stands; the request's tokens and IN record still come from its first 1023 bytes, and a request
// line is still cut at 1023 bytes.
TEST(ReplyForms, HeaderBlocksAreReadWholeUpTo8KiB) {
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    const std::string filler = "X-Filler: " + std::string(5000, 'f') + "\r\n";
    {
        morvatest::HttpConnection client(srv.port());
        client.send("GET /comedi_close/0 HTTP/1.1\r\nHost: x\r\n" + filler +
                    "Connection: keep-alive\r\n\r\n");
        EXPECT_EQ(httpReply(204, "", true), client.reply());
        client.send("GET /comedi_close/1 HTTP/1.0\r\n" + filler + "X-More: " +
                    std::string(3000, 'm') + "\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(httpReply(204, "", true), client.reply());
        // Past 8 KiB without its end: refused, and the session with it.
        client.send("GET /comedi_close/2 HTTP/1.1\r\n" + filler + filler);
        EXPECT_EQ(httpReply(431, "1\n\nmorva: the request's header block is longer than 8192 "
                                 "bytes"),
                  client.reply());
        EXPECT_TRUE(client.closedByServer(3000));
    }
    EXPECT_TRUE(srv.waitConsole("morva: the header block from 127.0.0.1 is longer than 8192 "
                                "bytes: refused\n"));
    // A request line of 2000 bytes is cut where the protocol always cut it: a plain request of
    // its first 1023 bytes, whatever follows.
    std::string line = "GET /comedi_close/0/" + std::string(1980, 'a') + " HTTP/1.1";
    size_t logBefore = srv.readFile("log.txt").size();
    EXPECT_EQ("", srv.exchange(line + "\r\nHost: x\r\n\r\n"));
    srv.waitIdle();
    std::string record = srv.readFile("log.txt").substr(logBefore);
    EXPECT_EQ(line.substr(0, 1023), record.substr(record.size() - 1023)) << record;
    // With --plain-replies a header block is read as it always was: its first 1023 bytes, so a
    // Connection header past them is not seen.
    MorvaServer plain;
    plain.args.push_back("--plain-replies");
    ASSERT_TRUE(plain.start()) << plain.errors();
    EXPECT_EQ("", plain.exchange("GET /comedi_close/0 HTTP/1.1\r\n" + filler +
                                 "Connection: keep-alive\r\n\r\n"));
    EXPECT_TRUE(plain.waitConsole("function = comedi_close\n"));
}

// --plain-replies: a keep-alive request is answered in the original form and its connection
// closed; no session opens.
TEST(ReplyForms, PlainRepliesOpenNoSession) {
    MorvaServer srv;
    srv.args.push_back("--plain-replies");
    ASSERT_TRUE(srv.start()) << srv.errors();
    int fd = morvatest::connectLoopback(srv.port());
    std::string ask = "GET /comedi_get_n_subdevices/0 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(ask.size()), write(fd, ask.data(), ask.size()));
    EXPECT_EQ(framed('1', "morva: the comedi device is not opened. Try running the comedi_open "
                          "function first."),
              morvatest::readToEnd(fd));
    close(fd);
}

// The console and the log are those of the original protocol, with an OUT record for each HTTP
// reply.
TEST(ReplyForms, RecordsAndConsole) {
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    std::string unknown = "GET /comedi_nothing/0" + kHeaders;
    EXPECT_EQ(httpReply(404, std::string("1\n\n") + kNotSupported),
              morvatest::dateless(srv.exchange(unknown)));
    EXPECT_TRUE(srv.waitConsole(std::string(kNotSupported) + "\n"));
    srv.waitIdle();
    std::string log = morvatest::dateless(srv.readFile("log.txt"));
    std::string in = "~GET /comedi_nothing/0 HTTP/1.1\\r\\nHost: morva\\r\\nUser-Agent: test\\r\\n"
                     "Accept: */*\\r\\n\\r\\nOUT~";
    EXPECT_NE(std::string::npos, log.find(in)) << log;
    std::string reply = httpReply(404, std::string("1\n\n") + kNotSupported);
    // The head is written as sent; the message escaped.
    EXPECT_NE(std::string::npos, log.find("~" + reply + "\n")) << log;
}

}  // namespace
