// Client transport: the request bytes on the wire, reading replies that arrive in one piece or
// several, and splitting them into status and message text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "child_process.h"
#include "morva_server.h"
#include "questa.h"
#include "scripted_server.h"

namespace {

using morvatest::ChildResult;
using morvatest::inPieces;
using morvatest::runInChild;
using morvatest::ScriptedServer;
using morvatest::Step;

const std::string kStatusLineOut = "depois do assinalamento do ponteiro pro returnStatusChar\n";

using morvatest::framed;

// A buffer as its text, marked when anything but zeros follows the terminator.
std::string bufferText(const char *buf) {
    std::string text(buf, strnlen(buf, QUESTA_BUFFER_SIZE));
    for (size_t i = text.size(); i < QUESTA_BUFFER_SIZE; ++i)
        if (buf[i] != '\0') return text + "<not zero-filled>";
    return text;
}

int connectTo(const ScriptedServer &server) {
    int fd = connectToServer(server.host().c_str());
    EXPECT_GT(fd, 0);
    return fd;
}

// --- sending ---------------------------------------------------------------------------------

struct SendCase {
    const char *name;
    std::string path;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const SendCase &c, std::ostream *os) {
    *os << c.name;
}

class Sending : public testing::TestWithParam<SendCase> {};

TEST_P(Sending, SendsTheWholeRequestAndNothingElse) {
    ScriptedServer server({});
    int fd = connectTo(server);
    const std::string &path = GetParam().path;
    int sent = clientSender(fd, path.c_str());
    close(fd);
    std::string expected = "GET /" + path + " HTTP/1.1";
    EXPECT_EQ(sent, static_cast<int>(expected.size()));
    EXPECT_EQ(server.request(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Sending,
    testing::Values(SendCase{"open", "comedi_open/0/"},
                    // the most the server takes as one request: 1023 bytes
                    SendCase{"longest_the_server_reads", "comedi_open/" + std::string(997, '7')},
                    // past the usual buffer: sized to the path, sent whole
                    SendCase{"oversized", "comedi_open/" + std::string(5000, '7')}),
    [](const testing::TestParamInfo<SendCase> &p) { return std::string(p.param.name); });

TEST(Sending, OpenRequestIs28Bytes) {
    ScriptedServer server({});
    int fd = connectTo(server);
    EXPECT_EQ(clientSender(fd, "comedi_open/0/"), 28);
    close(fd);
    EXPECT_EQ(server.request().size(), 28u);
}

// A peer that has gone away must end in the write report and a failure result, not in SIGPIPE
// or the end of the process.
TEST(Sending, FailedWriteIsReportedAndReturned) {
    ChildResult r = runInChild([] {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        close(sv[1]);
        return "returned " + std::to_string(clientSender(sv[0], "comedi_open/0/"));
    });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "client: write: Broken pipe\n");
    EXPECT_EQ(r.result, "returned -1");
}

// --- peers that misbehave: every exchange fails within the deadline and the process lives ----

struct PeerCase {
    const char *name;
    std::vector<Step> steps;
    bool readsRequest;
    std::string error;  // what standard error ends with
};

void PrintTo(const PeerCase &c, std::ostream *os) {
    *os << c.name;
}

const std::string kReply = framed('0', "Comedi input opened successfully");

const PeerCase kPeers[] = {
    {"reset_before_the_request", {{0, "", true}}, false, "Connection reset by peer\n"},
    {"reply_cut_by_a_reset",
     {{0, kReply.substr(0, 25)}, {100, "", true}},
     true,
     "read: Connection reset by peer\n"},
    {"silent_and_never_closing", {{2000, ""}}, true, "read: Connection timed out\n"},
    // Every read gets something, so only a deadline over the whole exchange ends it.
    {"drip_one_byte_at_a_time", inPieces(kReply, 1, 40), true, "read: Connection timed out\n"},
    {"endless_reply", inPieces(std::string(200000, 'x'), 1000, 10), true,
     "read: Connection timed out\n"},
};

class MisbehavingPeers : public testing::TestWithParam<PeerCase> {};

TEST_P(MisbehavingPeers, FailWithinTheDeadline) {
    const PeerCase &c = GetParam();
    ScriptedServer server(c.steps, AF_INET, 0, c.readsRequest);
    const std::string host = server.host();
    ChildResult r = runInChild([&host] {
        questaSetTimeout(500);
        auto start = std::chrono::steady_clock::now();
        // The reset may come while connecting, while sending or while receiving.
        int fd = connectToServer(host.c_str());
        int sent = fd > 0 ? clientSender(fd, "comedi_open/0/") : -1;
        char reply[QUESTA_BUFFER_SIZE];
        memset(reply, 'Z', sizeof reply);
        if (sent < 0) memset(reply, 0, sizeof reply);  // nothing to receive
        int received = sent < 0 ? -1 : clientReceiver(fd, reply);
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        if (fd > 0) close(fd);
        bool failed = sent < 0 || received < 0;
        return std::string(failed ? "failed" : "succeeded") + "|" + bufferText(reply) + "|" +
               std::to_string(ms);
    });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    ASSERT_EQ(r.result.substr(0, 8), "failed||") << r.result;
    EXPECT_LT(std::stol(r.result.substr(8)), 1500) << "the deadline is 500 ms";
    ASSERT_GE(r.err.size(), c.error.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.error.size()), c.error) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, MisbehavingPeers, testing::ValuesIn(kPeers),
                         [](const testing::TestParamInfo<PeerCase> &p) {
                             return std::string(p.param.name);
                         });

// The exchange time: questaSetTimeout first, QUESTA_TIMEOUT_MS when it is not set, else 5 s.
TEST(Deadline, SetByTheFunctionOrTheEnvironment) {
    struct Setting {
        const char *environment;
        int set;
        long atLeastMs, below;
    };
    const Setting settings[] = {
        {"300", -99, 250, 1500}, {"300", 900, 850, 2500}, {"nonsense", 0, 4900, 7000}};
    for (const Setting &s : settings) {
        SCOPED_TRACE(s.environment + std::string(" ") + std::to_string(s.set));
        ScriptedServer server({{7000, ""}});
        const std::string host = server.host();
        ChildResult r = runInChild([&] {
            setenv("QUESTA_TIMEOUT_MS", s.environment, 1);
            int refused = questaSetTimeout(-1);
            if (s.set != -99) questaSetTimeout(s.set);
            auto start = std::chrono::steady_clock::now();
            int fd = connectToServer(host.c_str());
            clientSender(fd, "comedi_open/0/");
            char reply[QUESTA_BUFFER_SIZE];
            int received = clientReceiver(fd, reply);
            close(fd);
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
            return std::to_string(refused) + "|" + std::to_string(received) + "|" +
                   std::to_string(ms);
        });
        ASSERT_EQ(r.result.substr(0, 6), "-1|-1|") << r.result << r.err;
        long ms = std::stol(r.result.substr(6));
        EXPECT_GE(ms, s.atLeastMs);
        EXPECT_LT(ms, s.below);
    }
}

// A socket that takes the number of one whose exchange was left after its request went out is
// another socket: it gets a deadline of its own, not the old exchange's (long past here).
TEST(Deadline, AReusedDescriptorNumberIsAnotherSocket) {
    ScriptedServer server({{3000, ""}});
    const std::string host = server.host();
    ChildResult r = runInChild([&] {
        questaSetTimeout(200);
        int fd = connectToServer(host.c_str());
        if (fd <= 0 || clientSender(fd, "comedi_open/0/") < 0) return std::string("no exchange");
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || dup2(pair[0], fd) != fd)
            return std::string("no socket");
        if (pair[0] != fd) close(pair[0]);  // most often it took the freed number itself
        const char reply[] = "HTTP/1.0 200 OK\n\n0\n\nfresh";
        if (write(pair[1], reply, sizeof reply - 1) < 0) return std::string("no reply");
        close(pair[1]);
        char got[QUESTA_BUFFER_SIZE];
        int received = clientReceiver(fd, got);
        close(fd);
        return std::to_string(received) + "|" + got;
    });
    EXPECT_EQ(r.result, "1|HTTP/1.0 200 OK\n\n0\n\nfresh") << r.exitStatus << " " << r.err;
}

// --- receiving and splitting -----------------------------------------------------------------

struct ReplyCase {
    const char *name;
    std::vector<Step> steps;
    int received;         // clientReceiver's result
    std::string reply;    // what the reply buffer holds
    int status;           // checkCmdStatus's result
    std::string message;  // what the message buffer holds
};

void PrintTo(const ReplyCase &c, std::ostream *os) {
    *os << c.name;
}

const std::string kOutput = "insmod /lib/modules/6.1.0/comedi/drivers/modA.ko\n";
const std::string kBigOutput = [] {
    std::string s;
    for (int i = 0; s.size() < 1500; ++i) s += "modprobe: line " + std::to_string(i) + "\n";
    return s;
}();
const std::string kLongMessage(1100, 'm');

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const ReplyCase kReplies[] = {
    {"empty_close", {}, 0, "", 0, ""},
    {"success", {{0, framed('0', "3.14159")}}, 1, framed('0', "3.14159"), 0, "3.14159"},
    {"failure",
     {{0, framed('1', "morva: the comedi device is not opened.")}},
     1,
     framed('1', "morva: the comedi device is not opened."),
     1,
     "morva: the comedi device is not opened."},
    {"empty_message", {{0, framed('0', "")}}, 1, framed('0', ""), 0, ""},
    {"text_without_http",
     {{0, "modprobe: FATAL: Module modA not found.\nsecond line\n"}},
     1,
     "modprobe: FATAL: Module modA not found.\nsecond line\n",
     0,
     "modprobe: FATAL: Module modA not found.\nsecond line\n"},
    {"http_without_line_feed", {{0, "HTTP"}}, 1, "HTTP", -1, ""},
    {"message_with_line_feed",
     {{0, framed('0', "first\nsecond")}},
     1,
     framed('0', "first\nsecond"),
     0,
     "first"},
    // The reply comes after a pause behind the program's output: reading once would lose it.
    {"output_then_success_reply",
     {{0, kOutput}, {300, framed('0', "Driver modA configured.")}},
     1,
     kOutput + framed('0', "Driver modA configured."),
     0,
     "Driver modA configured."},
    {"output_then_failure_reply",
     {{0, kOutput}, {300, framed('1', "Driver modA could not be loaded.")}},
     1,
     kOutput + framed('1', "Driver modA could not be loaded."),
     1,
     "Driver modA could not be loaded."},
    // More than the buffer holds: the first 1023 bytes, a message of bytes 20 to 1022.
    {"message_of_1100_characters",
     {{0, framed('0', kLongMessage)}},
     1,
     framed('0', kLongMessage).substr(0, 1023),
     0,
     kLongMessage.substr(0, 1003)},
    {"message_of_1100_characters_in_pieces", inPieces(framed('1', kLongMessage), 100, 20), 1,
     framed('1', kLongMessage).substr(0, 1023), 1, kLongMessage.substr(0, 1003)},
    // Over 1023 bytes of output, then the reply: the reply is what is kept.
    {"big_output_then_reply",
     concat(inPieces(kBigOutput, 256, 10),
            {{100, framed('1', "Driver modA could not be loaded.")}}),
     1, framed('1', "Driver modA could not be loaded."), 1, "Driver modA could not be loaded."},
    // The status line itself split over several reads.
    {"big_output_then_reply_in_small_pieces",
     concat(inPieces(kBigOutput, 512, 5), inPieces(framed('0', "Driver modA configured."), 3, 5)),
     1, framed('0', "Driver modA configured."), 0, "Driver modA configured."},
    // Over 1023 bytes and no reply: the first 1023, taken whole as the message.
    {"big_output_alone", inPieces(kBigOutput, 300, 10), 1, kBigOutput.substr(0, 1023), 0,
     kBigOutput.substr(0, 1023)},
};

class Replies : public testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, AreReadToTheEndAndSplit) {
    const ReplyCase &c = GetParam();
    ScriptedServer server(c.steps);
    int fd = connectTo(server);
    clientSender(fd, "comedi_open/0/");
    char reply[QUESTA_BUFFER_SIZE];
    memset(reply, 'Z', sizeof reply);
    EXPECT_EQ(clientReceiver(fd, reply), c.received);
    close(fd);
    EXPECT_EQ(bufferText(reply), c.reply);

    char msg[QUESTA_BUFFER_SIZE];
    memset(msg, 'Z', sizeof msg);
    EXPECT_EQ(checkCmdStatus(reply, msg), c.status);
    EXPECT_EQ(bufferText(msg), c.message);
}

INSTANTIATE_TEST_SUITE_P(Table, Replies, testing::ValuesIn(kReplies),
                         [](const testing::TestParamInfo<ReplyCase> &p) {
                             return std::string(p.param.name);
                         });

TEST(Receiving, FailedReadReportsAndLeavesTheReplyEmpty) {
    ChildResult r = runInChild([] {
        char reply[QUESTA_BUFFER_SIZE];
        memset(reply, 'Z', sizeof reply);
        int fd = dup(STDIN_FILENO);
        close(fd);  // a descriptor that is certainly closed
        int result = clientReceiver(fd, reply);
        return std::to_string(result) + "|" + bufferText(reply);
    });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "read: Bad file descriptor\n");
    EXPECT_EQ(r.result, "-1|");
}

// The -1 of a failed connection handed on by a careless caller fails at once, not at the
// deadline.
TEST(Receiving, NoSocketFailsAtOnce) {
    ChildResult r = runInChild([] {
        auto start = std::chrono::steady_clock::now();
        char reply[QUESTA_BUFFER_SIZE];
        int sent = clientSender(-1, "comedi_open/0/");
        int received = clientReceiver(-1, reply);
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        return std::to_string(sent) + "|" + std::to_string(received) + "|" +
               (ms < 1000 ? "fast" : "slow");
    });
    EXPECT_EQ(r.result, "-1|-1|fast");
    EXPECT_EQ(r.err, "client: write: Bad file descriptor\nread: Bad file descriptor\n");
}

// A peer that sends without end, as fast as it is read: the reading never has to wait, and
// still ends, at the deadline or once the reply is longer than any reply can be.
struct Flood {
    int timeoutMs;
    long withinMs;  // the call returns by then
};

std::string readFlood(const Flood &f) {
    ScriptedServer server({{0, framed('0', "")}, {0, std::string(65536, 'x'), false, true}});
    const std::string host = server.host();
    ChildResult r = runInChild(
        [&host, &f] {
            questaSetTimeout(f.timeoutMs);
            auto start = std::chrono::steady_clock::now();
            int fd = connectToServer(host.c_str());
            char reply[QUESTA_BUFFER_SIZE];
            memset(reply, 'Z', sizeof reply);
            int received = clientSender(fd, "comedi_open/0/") < 0 ? -2 : clientReceiver(fd, reply);
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
            close(fd);
            return std::to_string(received) + "|" + bufferText(reply) + "|" +
                   (ms < f.withinMs ? "in time" : "late: " + std::to_string(ms) + " ms");
        },
        8);
    EXPECT_EQ(r.exitStatus, 0) << "killed: the reading went on";
    return r.result + "|" + r.err;
}

TEST(Receiving, AnEndlessReplyEndsAtTheSizeLimit) {
    EXPECT_EQ(readFlood({60000, 6000}), "-1||in time|read: Message too long\n");
}

TEST(Receiving, AnEndlessReplyEndsAtTheDeadline) {
    std::string got = readFlood({300, 1300});
    EXPECT_TRUE(got == "-1||in time|read: Connection timed out\n" ||
                got == "-1||in time|read: Message too long\n")
        << got;
}

// --- splitting texts that did not come from a socket ----------------------------------------

struct SplitCase {
    const char *name;
    std::string reply;
    int status;
    std::string message;
    bool printsLine;  // the progress line about the status pointer
};

void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << c.name;
}

const SplitCase kSplits[] = {
    {"reply_of_this_server", framed('0', "Comedi input opened successfully"), 0,
     "Comedi input opened successfully", true},
    // Program output ahead of the reply no longer moves where status and message are read.
    {"output_line_before_reply", kOutput + framed('1', "Driver modA could not be loaded."), 1,
     "Driver modA could not be loaded.", true},
    // A reply that names no outcome is malformed, not a success with an empty message: the
    // status token (the status, then two line feeds) must be there whole.
    {"line_feed_at_the_end", "HTTP/1.0 200 OK\n", -1, "", true},
    {"header_alone", "HTTP/1.0 200 OK\n\n", -1, "", true},
    {"status_cut_after_its_digit", "HTTP/1.0 200 OK\n\n1", -1, "", true},
    {"status_cut_after_a_line_feed", "HTTP/1.0 200 OK\n\n0\n", -1, "", true},
    {"status_not_a_number", "HTTP/1.0 200 OK\n\nxyz\n\nabc", -1, "", true},
    {"status_with_a_sign", "HTTP/1.0 200 OK\n\n-3\n\nodd", -1, "", true},
    {"status_without_its_second_line_feed", "HTTP/1.0 200 OK\n\n1\nx", -1, "", true},
    {"status_token_and_nothing_after", "HTTP/1.0 200 OK\n\n1\n\n", 1, "", true},
    // The message starts at a fixed place, so a wider status token shifts it onto the line feed.
    {"status_of_two_digits", "HTTP/1.0 200 OK\n\n12\n\nodd", 12, "", true},
    {"status_with_white_space", "HTTP/1.0 200 OK\n\n 1\n\n", 1, "", true},
    {"text_without_http", "plain words", 0, "plain words", false},
    {"empty_text", "", 0, "", false},
    {"http_alone", "HTTP", -1, "", false},
    {"long_message_capped", framed('0', std::string(1500, 'k')), 0, std::string(1023, 'k'), true},
    {"long_text_without_http_capped", std::string(1500, 't'), 0, std::string(1023, 't'), false},
};

class Splitting : public testing::TestWithParam<SplitCase> {};

TEST_P(Splitting, GivesStatusMessageAndConsoleLine) {
    const SplitCase &c = GetParam();
    ChildResult r = runInChild([&c] {
        char msg[QUESTA_BUFFER_SIZE];
        memset(msg, 'Z', sizeof msg);
        int status = checkCmdStatus(c.reply.c_str(), msg);
        return std::to_string(status) + "|" + bufferText(msg);
    });
    EXPECT_EQ(r.result, std::to_string(c.status) + "|" + c.message);
    EXPECT_EQ(r.out, c.printsLine ? kStatusLineOut : "");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, Splitting, testing::ValuesIn(kSplits),
                         [](const testing::TestParamInfo<SplitCase> &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
