// The library as a whole: its exported names, analog requests against the real server from C++
// and from a C program, and the morva-call command.
#include <comedilib.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "morva_server.h"
#include "questa.h"
#include "scripted_server.h"

namespace {

using morvatest::ChildResult;
using morvatest::MorvaServer;
using morvatest::runInChild;
using morvatest::ScriptedServer;

// Runs a program with QUESTA_QUIET as given (unset when null), whatever this process has.
ChildResult runProgram(std::vector<std::string> argv, const char *quiet = nullptr) {
    // The child becomes the program through exec, and its output is still captured because the
    // redirected descriptors stay open across exec.
    return runInChild([argv, quiet] {
        // The variable is set or removed in the child only, so this process keeps its own
        // environment.
        if (quiet == nullptr)
            unsetenv("QUESTA_QUIET");
        else
            setenv("QUESTA_QUIET", quiet, 1);
        // The pointers refer to the strings captured in argv, which live until the exec. The list
        // must end with a null pointer, and the const_cast is there only because execvp takes
        // pointers to non-const characters.
        std::vector<char *> cargv;
        for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        // Looks the program up in PATH when its name has no slash, as with nm. It returns only on
        // failure.
        execvp(cargv[0], cargv.data());
        // 127 is the shell's status for a command that was not found. _exit leaves at once,
        // without running the exit handlers copied from the test process.
        _exit(127);
        // Never reached, but it gives the lambda the string return type that runInChild asks for.
        return std::string();
    });
}

// Whole-text match with a POSIX extended expression.
bool matches(const std::string &text, const char *pattern) {
    // The pattern is put in a group between the anchors, so that an alternative such as a|b is
    // anchored on both sides. A pattern that does not compile counts as no match, which makes the
    // calling test fail.
    regex_t re;
    if (regcomp(&re, (std::string("^(") + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

using morvatest::framed;

// Compares the set of dynamic symbols the library defines with the list below. The comparison is
// exact: a missing function fails, and so does a helper that became visible. A new public function
// therefore has to be added to the list as well.
TEST(Exports, AreExactlyTheLibraryFunctions) {
    ChildResult r = runProgram({"nm", "-D", "--defined-only", QUESTA_LIB});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string value, type, name;
        // A full line reads value, type, name. If a line has only two fields, the name lands in
        // type and is moved over below.
        fields >> value >> type >> name;
        if (name.empty()) name = type;  // symbols without a value
        // Cuts off a symbol version, so name@@VERSION counts as name. Without an @ the find gives
        // npos and the whole name is kept.
        names.insert(name.substr(0, name.find('@')));
    }
    EXPECT_EQ(names,
              (std::set<std::string>{
                  "connectToServer", "clientSender", "clientReceiver", "checkCmdStatus",
                  "getInAddr", "remoteComediOpen", "remoteComediGetMaxdata", "remoteComediGetRange",
                  "remoteComediDataRead", "remoteComediToPhys", "remoteModprobe",
                  "remoteComediConfig", "confboard", "questaConfboard", "questaSetTimeout",
                  "questaSessionOpen", "questaSessionClose", "questaSessionMessage",
                  "questaSessionKeepsAlive", "questaSessionConnections", "questaSessionRequest",
                  "questaSessionRequests", "questaSessionDeviceRequests",
                  "questaSessionReadPhys", "questaSessionWritePhys",
                  "questaSessionReadPhysMany", "questaSessionReadRaw", "questaSessionWriteRaw",
                  "questaSessionDioRead", "questaSessionDioWrite", "questaSessionBoardInfo",
                  "questaSessionSendAhead", "questaSessionAheadResult", "questaSessionAcquire",
                  "questaSessionAcquireRaw", "questaSessionAcquireStream"}));
}

// ask() uses -100 for no connection and -101 for no reply; any other status there comes from
// checkCmdStatus.
struct Answer {
    int status;
    std::string message;
};

// Makes one complete request on a connection of its own: build fills in the request path, which is
// sent, and the reply is split into status and message. The buffers have the size the library's
// header prescribes, so build must stay within it.
Answer ask(const std::string &host, const std::function<void(char *)> &build) {
    char path[QUESTA_BUFFER_SIZE], reply[QUESTA_BUFFER_SIZE], msg[QUESTA_BUFFER_SIZE];
    build(path);
    int fd = connectToServer(host.c_str());
    // Zero is a failed connection as well, not a descriptor.
    if (fd <= 0) return {-100, "no connection"};
    clientSender(fd, path);
    int received = clientReceiver(fd, reply);
    close(fd);
    if (received <= 0) return {-101, "no reply"};
    // The order in these braces matters: they are evaluated from left to right, so checkCmdStatus
    // has filled msg before it is copied into the answer.
    return {checkCmdStatus(reply, msg), msg};
}

// What the server's conversion must give, worked out here with comedilib from the range text.
Answer expectedConversion(const std::string &rangeText, const std::string &sample,
                          const std::string &maxdata) {
    comedi_range range{};
    // Both numbers must be read, or the range text has the wrong form and the status of -1 matches
    // no good reply. A text such as "Min:-10, Max: 10" gives the limits -10 and 10.
    if (sscanf(rangeText.c_str(), "Min:%lf, Max: %lf", &range.min, &range.max) != 2)
        return {-1, "bad range text " + rangeText};
    // The texts are read as long long first, so the full unsigned range of lsampl_t fits.
    double value = comedi_to_phys(static_cast<lsampl_t>(std::stoll(sample)), &range,
                                  static_cast<lsampl_t>(std::stoll(maxdata)));
    // comedi_to_phys gives NaN for a sample it treats as out of range. The server is then expected
    // to answer with status 1, and the message is left open.
    if (std::isnan(value)) return {1, ""};
    char text[64];
    // The reply is compared as text, so the number has to be formatted with the same six
    // significant digits.
    snprintf(text, sizeof text, "%g", value);
    return {0, text};
}

// A server that does not start ends the test here, with its error output as the message.
class RealServer : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.errors(); }
    MorvaServer server_;
};

// The steps build on each other. Each request uses a new connection, so the opened device is state
// that the server keeps between connections. The first read comes before the opening and must be
// refused, and the later answers feed the conversion at the end.
TEST_F(RealServer, AnalogRoundThroughTheLibrary) {
    std::string host = server_.host();
    Answer a = ask(host, [](char *b) { remoteComediDataRead("0", "0", "0", "0", b); });
    EXPECT_EQ(a.status, 1) << "read before opening";
    EXPECT_EQ(
        a.message,
        "morva: the comedi device is not opened. Try running the comedi_open function first.");

    a = ask(host, [](char *b) { remoteComediOpen("0", b); });
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.message, "Comedi input opened successfully");

    Answer maxdata = ask(host, [](char *b) { remoteComediGetMaxdata("0", "0", "0", b); });
    ASSERT_EQ(maxdata.status, 0) << maxdata.message;
    // The value is divided and used as an upper limit below, so it must be a plain number above 0.
    ASSERT_TRUE(matches(maxdata.message, "[1-9][0-9]*")) << maxdata.message;

    Answer range = ask(host, [](char *b) { remoteComediGetRange("0", "0", "0", "0", b); });
    ASSERT_EQ(range.status, 0) << range.message;

    Answer sample = ask(host, [](char *b) { remoteComediDataRead("0", "0", "0", "0", b); });
    ASSERT_EQ(sample.status, 0) << sample.message;
    ASSERT_TRUE(matches(sample.message, "[0-9]+")) << sample.message;
    EXPECT_LE(std::stoll(sample.message), std::stoll(maxdata.message));

    // The two message texts go back unchanged, as the input block sends them.
    for (const std::string &data :
         {sample.message, std::to_string(std::stoll(maxdata.message) / 3)}) {
        // The second value is a third of the full scale, for instance 1365 for a maxdata of 4095.
        // It lies well inside the range, so a converted number is compared even when the sample
        // sits at an end.
        Answer phys = ask(
            host, [&](char *b) { remoteComediToPhys(data.c_str(), maxdata.message.c_str(), b); });
        Answer expected = expectedConversion(range.message, data, maxdata.message);
        EXPECT_EQ(phys.status, expected.status) << data;
        // For an out-of-range sample only the status is compared, because the expected message is
        // not known.
        if (expected.status == 0) {
            EXPECT_EQ(phys.message, expected.message) << data;
        }
    }
}

TEST_F(RealServer, RefusedRequestGivesNoReply) {
    // The command is unknown to the server. The status of -101 shows that the connection was made
    // but nothing came back.
    Answer a = ask(server_.host(), [](char *b) { strcpy(b, "comedi_nothing/0"); });
    EXPECT_EQ(a.status, -101);
}

// Runs a separate C program against the server, which also shows that the public header and the
// library can be used from C. The library's commentary shares standard output with the program, so
// only lines starting with RESULT are picked out.
TEST_F(RealServer, CProgramOnThePublicHeader) {
    ChildResult r = runProgram({C_CLIENT_BIN, server_.host()});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::vector<std::string> results;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("RESULT ", 0) == 0) results.push_back(line);
    // The count is asserted first, since the checks below index the list.
    ASSERT_EQ(results.size(), 5u) << r.out;
    EXPECT_EQ(results[0], "RESULT open 0 Comedi input opened successfully");
    EXPECT_TRUE(matches(results[1], "RESULT maxdata 0 [1-9][0-9]*")) << results[1];
    EXPECT_TRUE(matches(results[2], "RESULT range 0 Min:[^ ]+, Max: [^ ]+")) << results[2];
    EXPECT_TRUE(matches(results[3], "RESULT read 0 [0-9]+")) << results[3];
    // Both outcomes are allowed, because the simulated sample may lie at the end of the range,
    // where no value is given.
    EXPECT_TRUE(matches(results[4], "RESULT to_phys [01] .*")) << results[4];
}

// --- morva-call ------------------------------------------------------------------------------

TEST(MorvaCall, HelpDescribesUsageAndExitStatuses) {
    // Only fixed points of the help text are checked, so its wording can change around them.
    ChildResult r = runProgram({MORVA_CALL_BIN, "--help"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.rfind("Usage: morva-call ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
    EXPECT_NE(r.out.find("[IPv6-address]:port"), std::string::npos);
}

TEST(MorvaCall, BadCommandLines) {
    // The cases are no arguments, a host without a command, an unknown option, a slash in an
    // argument, an empty argument, and a space in the command. Each must end with status 2 and a
    // hint, with nothing on standard output.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{},
                                               {"127.0.0.1"},
                                               {"--bogus", "h", "comedi_open"},
                                               {"h", "comedi_open", "a/b"},
                                               {"h", "comedi_open", ""},
                                               {"h", "comedi open", "0"}}) {
        // The loop variable is a copy, so putting the program's path in front leaves the table
        // alone.
        args.insert(args.begin(), MORVA_CALL_BIN);
        ChildResult r = runProgram(args);
        EXPECT_EQ(r.exitStatus, 2) << args.size();
        EXPECT_NE(r.err.find("Try 'morva-call --help'."), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// What went wrong, in one line of morva-call's own; the library's lines only when asked for.
TEST(MorvaCall, NoConnection) {
    std::string host = "127.0.0.1:" + std::to_string(morvatest::unusedPort());
    ChildResult r = runProgram({MORVA_CALL_BIN, host, "comedi_open", "0"});
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "morva-call: no connection to " + host + ": Connection refused\n");
    // With -v the library's lines come first on standard error, so the comparison starts at the
    // command's own line, which must read the same as without the option.
    r = runProgram({MORVA_CALL_BIN, "-v", host, "comedi_open", "0"});
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_NE(r.err.find("client: could not connect to socket"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find("morva-call:")),
              "morva-call: no connection to " + host + ": Connection refused\n");
    r = runProgram({MORVA_CALL_BIN, "no-such-host.invalid", "comedi_open", "0"});
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.err.rfind("morva-call: no connection to no-such-host.invalid: ", 0), 0u) << r.err;
    // Counting line feeds shows that the library's own lookup message is not printed in addition.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A case pairs what the scripted server sends with the exit status and standard output that must
// result from it.
struct CallCase {
    const char *name;
    std::vector<morvatest::Step> steps;
    int exitStatus;
    std::string out;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const CallCase &c, std::ostream *os) {
    *os << c.name;
}

// The cases differ only in the reply, as the same command is sent each time.
class MorvaCallReplies : public testing::TestWithParam<CallCase> {};

// Standard output carries the message text alone; a successful set-up program's output goes to
// standard error, and nothing of the library's commentary.
TEST_P(MorvaCallReplies, ExitStatusAndMessage) {
    const CallCase &c = GetParam();
    ScriptedServer server(c.steps);
    ChildResult r = runProgram({MORVA_CALL_BIN, server.host(), "comedi_modprobe", "-v", "boardA"});
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The arguments become path segments in the order given. request() waits for the end of the
    // exchange, so the text is complete.
    EXPECT_EQ(server.request(), "GET /comedi_modprobe/-v/boardA HTTP/1.1");
    EXPECT_EQ(r.err.find("client"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("depois do"), std::string::npos) << r.err;
    // A status above 1 means that no usable result was received: 4 when the reply stayed away or
    // broke off with a reset, 5 when it made no sense. Both must be explained in exactly one line.
    if (c.exitStatus > 1) {
        EXPECT_EQ(r.err.rfind("morva-call: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The case is found by its name, so renaming it in the table means changing it here too.
    if (std::string(c.name) == "output_then_success") {
        EXPECT_NE(r.err.find("insmod /lib/modules/modA.ko\n"), std::string::npos) << r.err;
    }
}

// The pauses between steps make the parts of a reply arrive separately. Note output_only: text
// without any frame is passed on as the message with status 0, while a reply that begins with a
// frame but lacks a full status gives 5.
INSTANTIATE_TEST_SUITE_P(
    Table, MorvaCallReplies,
    testing::Values(
        CallCase{"success",
                 {{0, framed('0', "Driver modA configured.")}},
                 0,
                 "Driver modA configured.\n"},
        CallCase{"failure",
                 {{0, "modprobe output\n"}, {200, framed('1', "Driver modA could not be loaded.")}},
                 1,
                 "Driver modA could not be loaded.\n"},
        // The program's own lines are shown on success too, on standard error.
        CallCase{
            "output_then_success",
            {{0, "insmod /lib/modules/modA.ko\n"}, {100, framed('0', "Driver modA configured.")}},
            0,
            "Driver modA configured.\n"},
        CallCase{"output_only", {{0, "modprobe: FATAL\n"}}, 0, "modprobe: FATAL\n"},
        CallCase{"reset_mid_reply", {{0, "HTTP/1.0 20"}, {50, "", true}}, 4, ""},
        CallCase{"no_reply", {}, 4, ""}, CallCase{"malformed", {{0, "HTTP"}}, 5, ""},
        CallCase{"other_status", {{0, framed('7', "odd")}}, 5, "odd\n"},
        // No outcome in the reply is no success.
        CallCase{"header_alone", {{0, "HTTP/1.0 200 OK\n\n"}}, 5, ""},
        CallCase{"status_cut", {{0, "HTTP/1.0 200 OK\n\n0"}}, 5, ""},
        CallCase{"status_cut_after_a_line_feed", {{0, "HTTP/1.0 200 OK\n\n0\n"}}, 5, ""},
        CallCase{"status_not_a_number", {{0, "HTTP/1.0 200 OK\n\nxyz\n\n"}}, 5, ""},
        // Longer than any reply: read up to a limit, not for ever.
        CallCase{"endless_reply",
                 {{0, framed('0', "")}, {0, std::string(65536, 'x'), false, true}},
                 5,
                 ""}),
    [](const testing::TestParamInfo<CallCase> &p) { return std::string(p.param.name); });

// The library's commentary when asked for: -v, or QUESTA_QUIET=0 in the environment.
TEST(MorvaCall, CommentaryWhenAskedFor) {
    // A null quiet stands for an unset variable, as in runProgram.
    struct Ask {
        std::vector<std::string> options;
        const char *quiet;
        bool commentary;
    };
    // Silence is the default even when the variable is unset. The option wins over QUESTA_QUIET=1,
    // and QUESTA_QUIET=0 brings the commentary without any option.
    for (const Ask &a : {Ask{{}, nullptr, false}, Ask{{}, "1", false}, Ask{{"-v"}, nullptr, true},
                         Ask{{"--verbose"}, "1", true}, Ask{{}, "0", true}}) {
        // A scripted server takes a single connection, so each pass needs a new one.
        ScriptedServer server({{0, framed('0', "Comedi input opened successfully")}});
        std::vector<std::string> argv = {MORVA_CALL_BIN};
        argv.insert(argv.end(), a.options.begin(), a.options.end());
        argv.insert(argv.end(), {server.host(), "comedi_open", "0"});
        // Names the combination in failure messages, since all passes share the same checks.
        SCOPED_TRACE((a.options.empty() ? "" : a.options[0]) +
                     " QUESTA_QUIET=" + (a.quiet != nullptr ? a.quiet : "(unset)"));
        ChildResult r = runProgram(argv, a.quiet);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        // The same with and without commentary, which goes to standard error, so a caller can
        // always read the message from standard output.
        EXPECT_EQ(r.out, "Comedi input opened successfully\n");
        if (a.commentary) {
            EXPECT_TRUE(matches(r.err,
                                "client:Abrindo socket [0-9]+\n"
                                "client: connected to 127.0.0.1\n"
                                "depois do assinalamento do ponteiro pro returnStatusChar\n"))
                << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(RealServer, MorvaCallOpensTheDevice) {
    ChildResult r = runProgram({MORVA_CALL_BIN, server_.host(), "comedi_open", "0"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Comedi input opened successfully\n");
    // The server sends no reply to this command, so the result is 4, the same status as in the
    // no_reply case above.
    r = runProgram({MORVA_CALL_BIN, server_.host(), "comedi_close", "0"});
    EXPECT_EQ(r.exitStatus, 4);
}

}  // namespace
