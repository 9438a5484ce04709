// Injection table: request texts that could change what a root-run set-up program does are
// refused before any child process exists; texts with shell metacharacters reach the programs,
// if at all, as the plain bytes of one argument.
#include <gtest/gtest.h>
#include <dirent.h>

#include <string>
#include <vector>

#include "morva_server.h"
#include "reliability_support.h"

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;

namespace {

// Board, module and model names full of shell syntax. A shell would create the pwned files.
const std::string kShellBoard = R"(b;$(touch${IFS}pwned1);`touch${IFS}pwned2`|x&&y>z<w*?'"\)";
const std::string kShellModule = R"(m;$(touch${IFS}pwned3)&&`id`|tee${IFS}pwned4)";
const std::string kShellModel = R"(mo$(touch${IFS}pwned5);`id`>pwned6)";

class Injection : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string fake = reliability::fakeProgram();
        srv.args = {"--simulate", "--modprobe", fake, "--comedi-config", fake};
        srv.writeFile("comedi-driver.conf", "boardA:modA:modelA\n" + kShellBoard + ":" +
                                                kShellModule + ":" + kShellModel + "\n");
        ASSERT_TRUE(srv.start()) << srv.errors();
    }

    size_t programRuns() {
        return reliability::fakeRuns(srv.readFile("fake-record.txt")).size();
    }

    int childrenStarted() {
        std::string console = reliability::settledConsole(srv);
        return morvatest::countOf(console, "Started child process") +
               morvatest::countOf(console, "Child process started");
    }

    // Sends the request and checks that it was refused (a failure reply naming the token, or no
    // reply at all) without a child process.
    void expectRefused(const std::string &path, bool withReply) {
        SCOPED_TRACE(path);
        size_t runs = programRuns();
        int started = childrenStarted();
        std::string got = srv.exchange(request(path));
        if (withReply) {
            EXPECT_EQ(0u, got.find(framed('1', ""))) << got;
        } else {
            EXPECT_EQ("", got);
        }
        // The next exchange is served only after this one has ended.
        EXPECT_EQ(framed('0', "65535"), srv.exchange(request("comedi_get_maxdata/0/0/0/")));
        EXPECT_EQ(runs, programRuns());
        EXPECT_EQ(started, childrenStarted());
    }

    // Sends the request and returns the argument vector the program was started with.
    std::vector<std::string> argvOf(const std::string &path) {
        size_t runs = programRuns();
        std::string got = srv.exchange(request(path));
        EXPECT_NE(std::string::npos, got.find(framed('0', ""))) << path << ": " << got;
        auto all = reliability::fakeRuns(srv.readFile("fake-record.txt"));
        if (all.size() != runs + 1) {
            ADD_FAILURE() << path << ": " << all.size() - runs << " program runs";
            return {};
        }
        return all.back();
    }

    MorvaServer srv;
};

// The fake program writes backslashes and bytes outside printable ASCII as \xHH.
std::string recorded(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\' || c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

TEST_F(Injection, ModprobeOptionsThatRedirectTheProgramAreRefused) {
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    const char *const options[] = {
        "-C", "-Cevil.conf", "--config=evil.conf", "--config", "-d", "-dtmp", "--dirname=tmp",
        "--dirname", "-S", "-S6.1.0", "--set-version=6.1.0", "-f", "--force", "--force-vermagic",
        "--force-modversion", "-vf", "-vC", "-vd", "-vS", "-o", "-oalias", "-a", "--all", "-i",
        "--ignore-install", "-b", "--use-blacklist", "-v=1", "--verbose=1", "--remove=x", "-",
        "--", "-v;id", "-v$(id)", "-v`id`", "-v|id", "-v&&id", "-v>x", "-C%2Fetc%2Fevil",
        "-v\xff", "-v\r", "-v\t--config=evil"};
    for (const char *option : options)
        expectRefused(std::string("comedi_modprobe/") + option + "/boardA/", true);
    // Without the leading dash: the usage hint, and a failure reply.
    for (const char *option : {"v", "C", "config=evil"})
        expectRefused(std::string("comedi_modprobe/") + option + "/boardA/", true);
}

// Names from the driver table reach a root-run program as one argument each: a name that the
// program would take for an option, or that is empty, blank or holds control characters, starts
// nothing.
TEST_F(Injection, TableNamesThatAreNotPlainNamesAreRefused) {
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    srv.writeFile("comedi-driver.conf",
                  "opt:-C/tmp/x.conf:--help\n"
                  "blank:mod a:model b\n"
                  "tab:mod\ta:model\tb\n"
                  "cr:modA\r\n"
                  "emptymodel:modA:\n"
                  "boardA:modA:modelA\n");
    const struct {
        const char *path;
        const char *reply;
    } rows[] = {
        {"comedi_modprobe/-v/opt/",
         "comedi_modprobe: module name '-C/tmp/x.conf' of the driver table is not allowed (board "
         "'opt'): it must not begin with '-' or hold blanks or control characters"},
        {"comedi_config/-v/0/opt/",
         "comedi_config: model name '--help' of the driver table is not allowed (board 'opt'): it "
         "must not begin with '-' or hold blanks or control characters"},
        {"comedi_modprobe/-v/blank/",
         "comedi_modprobe: module name 'mod a' of the driver table is not allowed (board 'blank'): "
         "it must not begin with '-' or hold blanks or control characters"},
        {"comedi_config/-v/0/tab/",
         "comedi_config: model name 'model\\tb' of the driver table is not allowed (board 'tab'): "
         "it must not begin with '-' or hold blanks or control characters"},
        {"comedi_modprobe/-v/cr/",
         "comedi_modprobe: module name 'modA\\r' of the driver table is not allowed (board 'cr'): "
         "it must not begin with '-' or hold blanks or control characters"},
        {"comedi_config/-v/0/emptymodel/",
         "comedi_config: board 'emptymodel' is not in the driver table"},
        {"comedi_config/-v/0/$(touch${IFS}pwned7)/",
         "comedi_config: board '$(touch${IFS}pwned7)' is not in the driver table"},
    };
    for (const auto &row : rows) {
        expectRefused(row.path, true);
        EXPECT_EQ(framed('1', row.reply), srv.exchange(request(row.path))) << row.path;
    }
}

TEST_F(Injection, DeviceNumbersOtherThanOneToEightDigitsAreRefused) {
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    const char *const numbers[] = {"0a", "a", "123456789", "000000000", "-1", "+1", "0x1",
                                   "1e3", "0;id", "$(id)", "`id`", "0|id", "0&&id", "0>x",
                                   "\xef\xbc\x90", "0\r"};
    for (const char *number : numbers)
        expectRefused(std::string("comedi_config/-v/") + number + "/boardA/0x300", true);
}

TEST_F(Injection, OptionsArgumentsOtherThanAListOfIntegersAreRefused) {
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    const char *const arguments[] = {"-r", "--remove", "--init-data=evil", "-ievil", "-q", "-v",
                                     "--read-only", "0x300;id", "0x300|id", "$(id)", "`id`",
                                     "0x300,-r", "0x300,,--remove", "0x300\n", "0x300&&reboot",
                                     "0x300>x"};
    for (const char *argument : arguments)
        expectRefused(std::string("comedi_config/-v/0/boardA/") + argument, true);
}

TEST_F(Injection, AcceptedRequestsReachTheProgramAsExactlyTheseArguments) {
    struct Case {
        std::string path;
        std::vector<std::string> argv;
    } cases[] = {
        {"comedi_modprobe/-v/boardA/", {"modprobe", "-v", "modA"}},
        {"comedi_modprobe/-vrn/boardA/", {"modprobe", "-vrn", "modA"}},
        {"comedi_modprobe/--show-depends/boardA/", {"modprobe", "--show-depends", "modA"}},
        // The option token of device configuration is checked and never passed on.
        {"comedi_config/-r/0/boardA/", {"comedi_config", "/dev/comedi0", "modelA"}},
        {"comedi_config/--remove;id/0/boardA/0x300,3",
         {"comedi_config", "/dev/comedi0", "modelA", "0x300,3"}},
        {"comedi_config/-v/12345678/boardA/0x300,-5,010",
         {"comedi_config", "/dev/comedi12345678", "modelA", "0x300,-5,010"}},
        // Names from the table travel as one argument each, shell syntax and all.
        {"comedi_modprobe/-v/" + kShellBoard, {"modprobe", "-v", kShellModule}},
        {"comedi_config/-v/0/" + kShellBoard + "/", {"comedi_config", "/dev/comedi0", kShellModel}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> expected;
        for (const std::string &arg : c.argv) expected.push_back(recorded(arg));
        EXPECT_EQ(expected, argvOf(c.path));
    }
    // Nothing was run through a shell.
    for (const std::string &dir : {srv.dir(), std::string(".")}) {
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(nullptr, d);
        for (struct dirent *e; (e = readdir(d)) != nullptr;)
            EXPECT_NE(0, std::string(e->d_name).rfind("pwned", 0)) << dir << "/" << e->d_name;
        closedir(d);
    }
}

}  // namespace
