// Board configuration client against the real server, with stand-in set-up programs that record
// their arguments, print chosen text and exit with a chosen status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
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

// Descriptor numbers depend on what the test process holds open.
std::string hideSocketNumbers(std::string text) {
    // Each run of digits after the mark becomes a single N, so "client:Abrindo socket 12" turns
    // into "client:Abrindo socket N" and the expected texts can be compared whole.
    const std::string mark = "socket ";
    // The mark itself stays in the text, so the next search must start past it; starting again at
    // the same place would find it for ever.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        // The cast to unsigned char in the loop below keeps isdigit defined for bytes above 127,
        // which captured output may hold.
        size_t digits = at + mark.size(), end = digits;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
        // A mark with no digits behind it is left as it is; without this test an N would be
        // inserted where no number stood.
        if (end > digits) text.replace(digits, end - digits, "N");
    }
    return text;
}

// A default-made Program prints nothing and exits with 0, which is what the tests mean by {}. The
// output text is pasted into a shell script unquoted, so it must be valid shell commands and not
// the plain text to print.
struct Program {
    std::string output;  // shell commands that print
    int exitStatus = 0;
};

// What run() brings back from its child process. The numbers stay 0 and the messages empty when
// the child did not deliver its five fields, so an outcome of 0 means success only together with
// an exitStatus of 0.
struct ConfResult {
    int exitStatus;
    // The tests below see 0 when both commands succeed, 1 when the server reports a failure, -1
    // when there is no connection and -2 when an IRQ is given without an I/O base.
    int outcome;  // what questaConfboard returned
    std::string modprobeMsg;
    int modprobeLen;
    std::string configMsg;
    int configLen;
    std::string out;  // console, with socket numbers replaced by N
    std::string err;
};

class Confboard : public testing::Test {
   protected:
    // A skip raised in SetUp also keeps the test body from running, so the tests need no check of
    // their own.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "module loading runs its program as user 0";
    }

    // A stand-in program that writes its argument count and arguments, one a line, to
    // <name>-args.txt in the server's directory.
    std::string writeProgram(const std::string &name, const Program &p) {
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + server_.dir() + "/" +
                             name + "-args.txt'\n" + p.output + "\nexit " +
                             std::to_string(p.exitStatus) + "\n";
        // The mode carries the execute bits, because the script is run as a program by its path.
        server_.writeFile(name, script, 0755);
        return server_.dir() + "/" + name;
    }

    // In the default table line, modA is the name that reaches modprobe and modelA the one that
    // reaches comedi_config, both looked up by boardA.
    bool startServer(const Program &modprobe, const Program &config,
                     const std::string &table = "boardA:modA:modelA\n") {
        // The scripts are written while this list is being built, and the list is set before
        // start(), so the server is launched with paths that already exist.
        server_.args = {"--simulate", "--modprobe", writeProgram("fake-modprobe", modprobe),
                        "--comedi-config", writeProgram("fake-comedi-config", config)};
        server_.writeFile("comedi-driver.conf", table);
        return server_.start();
    }

    // Gives one entry for each complete line, the argument count first. Text without a line feed
    // gives an empty list, and an argument holding a line feed would show up as two entries.
    std::vector<std::string> argsOf(const std::string &name) {
        std::vector<std::string> lines;
        std::string text = server_.readFile(name + "-args.txt");
        size_t at = 0;
        for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        return lines;
    }

    // Static because it needs nothing of the fixture's server: the host may just as well be one
    // where nobody listens. The library call runs in a child, so its console output can be
    // captured and a crash or hang ends only the child.
    static ConfResult run(const std::string &host, const char *board, const char *io,
                          const char *irq) {
        ChildResult r = runInChild([&] {
            // The lengths start at -7, a value no test expects, so a length the library failed to
            // set would be noticed.
            char *mp = nullptr, *cf = nullptr;
            int mpLen = -7, cfLen = -7;
            int outcome =
                questaConfboard(host.c_str(), board, "0", io, irq, &mp, &mpLen, &cf, &cfLen);
            // The five values travel as one string, split by the control character 0x1f, which
            // does not occur in the expected messages, while spaces, colons and quotes do. A
            // success gives 23, the modprobe message, 25, the config message and 0, in that order.
            // Both pointers must be non-null here, even when there was no connection.
            std::string result = std::to_string(mpLen) + '\x1f' + mp + '\x1f' +
                                 std::to_string(cfLen) + '\x1f' + cf + '\x1f' +
                                 std::to_string(outcome);
            // Both message buffers belong to the caller, also when they hold empty strings.
            free(mp);
            free(cf);
            return result;
        });
        ConfResult c{};
        c.exitStatus = r.exitStatus;
        std::vector<std::string> parts;
        size_t at = 0;
        // Each pass takes the text in front of a separator; what follows the last one is added
        // after the loop. Four separators thus give five parts.
        for (size_t sep; (sep = r.result.find('\x1f', at)) != std::string::npos; at = sep + 1)
            parts.push_back(r.result.substr(at, sep - at));
        parts.push_back(r.result.substr(at));
        // An empty result, as from a child that died, splits into one empty part. Checking the
        // count first keeps std::stoi from throwing on it.
        if (parts.size() == 5) {
            c.outcome = std::stoi(parts[4]);
            c.modprobeLen = std::stoi(parts[0]);
            c.modprobeMsg = parts[1];
            c.configLen = std::stoi(parts[2]);
            c.configMsg = parts[3];
        }
        c.out = hideSocketNumbers(r.out);
        c.err = r.err;
        return c;
    }

    MorvaServer server_;
};

// The console text of one successful exchange, with the socket number already replaced as run()
// does. questaConfboard makes two such exchanges, so the tests use this once for each message and
// add the lines about the frees themselves.
std::string exchangeLines(const std::string &message) {
    return "client:Abrindo socket N\n"
           "client: connected to 127.0.0.1\n"
           "Antes do receive\n"
           "depois do receive\n"
           "depois do assinalamento do ponteiro pro returnStatusChar\n"
           "Antes de receber string de volta\n"
           "Msg de volta " +
           message +
           "\n"
           "Antes do sciprint\n";
}

// The full console text is compared, including the spelling: the first exchange ends with "Antes"
// and "depois", the second with "ANtes" and "Depois", so the two closing parts are not
// interchangeable.
TEST_F(Confboard, BothProgramsSucceedSilently) {
    ASSERT_TRUE(startServer({}, {}));
    ConfResult c = run(server_.host(), "boardA", "0x300", "5");
    EXPECT_EQ(c.exitStatus, 0);
    EXPECT_EQ(c.outcome, 0);
    EXPECT_EQ(c.modprobeMsg, "Driver modA configured.");
    // The length counts the characters of the message without the terminating null.
    EXPECT_EQ(c.modprobeLen, 23);
    EXPECT_EQ(c.configMsg, "Device modelA configured.");
    EXPECT_EQ(c.configLen, 25);
    EXPECT_EQ(c.out, exchangeLines("Driver modA configured.") +
                         "Antes dos frees\ndepois dos frees\n" +
                         exchangeLines("Device modelA configured.") +
                         "ANtes dos frees\nDepois dos frees\n");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(argsOf("fake-modprobe"), (std::vector<std::string>{"2", "-v", "modA"}));
}

// The programs print before the server's reply: the reply behind their output is what counts.
TEST_F(Confboard, OutputAheadOfTheReplyDoesNotHideIt) {
    // The sleep splits the output over time, so a client that stopped at the first data received
    // would miss the reply.
    Program chatty{"echo 'insmod /lib/modules/modA.ko'; sleep 0.2; echo done", 0};
    // The loop prints 80 lines: ten of 22 bytes and seventy of 23, line feeds included, 1830 bytes
    // in all ahead of the reply.
    std::string lots =
        "i=0; while [ $i -lt 80 ]; do echo \"comedi_config: line $i\"; "
        "i=$((i+1)); done";
    ASSERT_TRUE(startServer(chatty, {lots, 0}));
    ConfResult c = run(server_.host(), "boardA", "0x300", "5");
    EXPECT_EQ(c.exitStatus, 0);
    EXPECT_EQ(c.modprobeMsg, "Driver modA configured.");
    EXPECT_EQ(c.modprobeLen, 23);
    EXPECT_EQ(c.configMsg, "Device modelA configured.");
    EXPECT_EQ(c.configLen, 25);
}

// A failing program's output is followed by the server's failure reply, which is the message.
TEST_F(Confboard, FailingProgramsEndWithTheFailureReply) {
    // The two exit statuses differ, so each message can be traced to its own program. The second
    // message also shows that comedi_config is still run after modprobe has failed.
    ASSERT_TRUE(startServer({"echo 'modprobe: FATAL: Module modA not found.'", 1},
                            {"echo 'comedi_config: bad device'; echo 'second line'", 3}));
    ConfResult c = run(server_.host(), "boardA", "0x300", "5");
    EXPECT_EQ(c.exitStatus, 0);
    EXPECT_EQ(c.outcome, 1);
    EXPECT_EQ(c.modprobeMsg, "Driver modA could not be loaded. (modprobe exit status 1)");
    EXPECT_EQ(c.modprobeLen, 57);
    EXPECT_EQ(c.configMsg, "Device modelA not configured. (comedi_config exit status 3)");
    EXPECT_EQ(c.configLen, 59);
}

// The second command is tried even though the first found no server, so the refusal appears twice
// on standard error. The lengths must be 0 and not the -7 they started with.
TEST_F(Confboard, NoServerGivesTwoEmptyMessages) {
    std::string host = "127.0.0.1:" + std::to_string(morvatest::unusedPort());
    ConfResult c = run(host, "boardA", "0x300", "5");
    EXPECT_EQ(c.exitStatus, 0);
    EXPECT_EQ(c.outcome, -1);
    EXPECT_EQ(c.modprobeMsg, "");
    EXPECT_EQ(c.modprobeLen, 0);
    EXPECT_EQ(c.configMsg, "");
    EXPECT_EQ(c.configLen, 0);
    std::string refused = "client: could not connect to socket\n: Connection refused\n";
    EXPECT_EQ(c.err, refused + refused);
    EXPECT_EQ(c.out,
              "client:Abrindo socket N\nAntes dos frees\ndepois dos frees\n"
              "client:Abrindo socket N\nANtes dos frees\nDepois dos frees\n");
}

// The server refuses both commands for an unknown board, and says so; no program runs.
TEST_F(Confboard, BoardMissingFromTheTable) {
    // The table names only another board. The server does answer, so the outcome is 1 and not the
    // -1 of a failed connection.
    ASSERT_TRUE(startServer({}, {}, "otherBoard:modX:modelX\n"));
    ConfResult c = run(server_.host(), "boardA", " ", " ");
    EXPECT_EQ(c.exitStatus, 0);
    EXPECT_EQ(c.outcome, 1);
    EXPECT_EQ(c.modprobeMsg, "comedi_modprobe: board 'boardA' is not in the driver table");
    EXPECT_EQ(c.configMsg, "comedi_config: board 'boardA' is not in the driver table");
    // The script creates its arguments file when it runs, so an empty text here means that it
    // never started.
    EXPECT_EQ(server_.readFile("fake-modprobe-args.txt"), "") << "modprobe must not run";
    EXPECT_EQ(server_.readFile("fake-comedi-config-args.txt"), "") << "comedi_config must not run";
}

// QUESTA_QUIET=1: none of the progress lines, the failures still on standard error.
TEST_F(Confboard, QuietModeKeepsOnlyTheFailures) {
    ASSERT_TRUE(startServer({}, {}));
    const std::string nowhere = "127.0.0.1:" + std::to_string(morvatest::unusedPort());
    for (const std::string &host : {server_.host(), nowhere}) {
        ChildResult r = morvatest::runInChild([&host] {
            // Set inside the child, so neither this process nor the next pass of the loop sees the
            // variable.
            setenv("QUESTA_QUIET", "1", 1);
            char *mp = nullptr, *cf = nullptr;
            int mpLen = 0, cfLen = 0;
            int outcome =
                questaConfboard(host.c_str(), "boardA", "0", " ", " ", &mp, &mpLen, &cf, &cfLen);
            std::string result = std::to_string(outcome) + "|" + mp + "|" + cf;
            free(mp);
            free(cf);
            return result;
        });
        EXPECT_EQ(r.out, "");
        if (host == nowhere) {
            // The outcome followed by two empty messages, which come back as empty strings in
            // quiet mode too.
            EXPECT_EQ(r.result, "-1||");
            std::string refused = "client: could not connect to socket\n: Connection refused\n";
            EXPECT_EQ(r.err, refused + refused);
        } else {
            EXPECT_EQ(r.result, "0|Driver modA configured.|Device modelA configured.");
            EXPECT_EQ(r.err, "");
        }
    }
}

// comedi_config reads its options by position: an irq alone would be taken for the I/O base, so
// it is refused before any connection is made.
TEST_F(Confboard, IrqWithoutIoIsRefusedBeforeAnythingIsSent) {
    // The server is started although nothing should reach it: its console is what proves that no
    // connection was made.
    ASSERT_TRUE(startServer({}, {}));
    // A single space and an empty text both count as no I/O base.
    for (const char *io : {" ", ""}) {
        ConfResult c = run(server_.host(), "boardA", io, "5");
        EXPECT_EQ(c.exitStatus, 0);
        EXPECT_EQ(c.outcome, -2);
        EXPECT_EQ(c.modprobeMsg + c.configMsg, "");
        // Lengths left untouched would add up to -14, so 0 shows that they were set on this early
        // return too.
        EXPECT_EQ(c.modprobeLen + c.configLen, 0);
        EXPECT_EQ(c.err,
                  "confboard: an IRQ needs the I/O base before it; give io too (comedi_config "
                  "reads its options in order: io,irq)\n");
        EXPECT_EQ(c.out, "");
    }
    server_.waitIdle();
    EXPECT_EQ(morvatest::countOf(server_.console(), "morva: connected to"), 0);
}

// An option given as a single space means "not given" and must not reach comedi_config as an
// argument.
struct OptionCase {
    const char *name;
    const char *io;
    const char *irq;
    std::vector<std::string> configArgs;  // count, then the arguments comedi_config gets
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const OptionCase &c, std::ostream *os) {
    *os << c.name;
}

class ConfboardOptions : public Confboard, public testing::WithParamInterface<OptionCase> {};

TEST_P(ConfboardOptions, ReachComediConfig) {
    const OptionCase &c = GetParam();
    ASSERT_TRUE(startServer({}, {}));
    ConfResult r = run(server_.host(), "boardA", c.io, c.irq);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.configMsg, "Device modelA configured.");
    // The two options arrive joined as one argument, "0x300,5", which makes the count 3. With
    // neither given the argument is left out entirely, not passed empty, and the count is 2.
    EXPECT_EQ(argsOf("fake-comedi-config"), c.configArgs);
}

// The last argument turns each case name into part of the test name, so names must be unique and
// keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfboardOptions,
    testing::Values(
        OptionCase{"io_and_irq", "0x300", "5", {"3", "/dev/comedi0", "modelA", "0x300,5"}},
        OptionCase{"io_only", "0x300", " ", {"3", "/dev/comedi0", "modelA", "0x300"}},
        OptionCase{"neither", " ", " ", {"2", "/dev/comedi0", "modelA"}}),
    [](const testing::TestParamInfo<OptionCase> &p) { return std::string(p.param.name); });

}  // namespace
