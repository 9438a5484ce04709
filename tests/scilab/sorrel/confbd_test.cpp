// The script function confbd in the real Scilab, loaded by the loader script, against the real
// server whose set-up programs are stand-in shell scripts.
#include <gtest/gtest.h>
#include <morva_server.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using morvatest::MorvaServer;

// Stand-in for modprobe and comedi_config: records its arguments, prints nothing, succeeds.
std::string fakeProgram(const std::string &tag, const std::string &record) {
    return "#!/bin/sh\necho \"" + tag + " $*|\" >> '" + record + "'\nexit 0\n";
}

// The whole script runs once; each test looks at one part of what it recorded. Results go to
// a file of their own, away from the progress lines the client library prints.
const char kScript[] = R"(
function rec(line)
    fd = mopen(results, "a");
    mfprintf(fd, "%s\n", line);
    mclose(fd);
endfunction
function show(key, m, c)
    rec(msprintf("%s|%s|%s|%d|%d", key, m, c, length(m), length(c)));
endfunction
function shows(key, m, c, s)
    rec(msprintf("%s|%s|%s|%d", key, m, c, s));
endfunction
function caught(key)
    [msg, n] = lasterror();
    rec(msprintf("%s|%d|%s", key, n, strcat(msg, "/")));
endfunction

[m, c] = confbd(host, "boardA", "0", " ", " "); show("five", m, c);
[m, c] = confbd(host, "boardA", "1"); show("three", m, c);
[m, c] = confbd(host, "boardB", "2", "0x300"); show("four", m, c);
[m, c, s] = confbd(host, "boardA", "0", "0x300", "5"); shows("both", m, c, s);
try, [m, c] = confbd(host, "boardA", "0", " ", "5"); rec("irqonly|no error"); catch, caught("irqonly"); end
try, [m, c] = confbd(host, "boardA", "0", "", "5"); rec("irqempty|no error"); catch, caught("irqempty"); end

try, [m, c] = confbd(1, "boardA", "0", " ", " "); rec("number1|no error"); catch, caught("number1"); end
try, [m, c] = confbd(host, "boardA", 0, " ", " "); rec("number3|no error"); catch, caught("number3"); end
try, [m, c] = confbd(host, "boardA", "0", " ", 5); rec("number5|no error"); catch, caught("number5"); end
try, [m, c] = confbd(host, ["boardA", "boardB"], "0"); rec("matrix2|no error"); catch, caught("matrix2"); end
try, m = confbd(host, "boardA", "0", " ", " "); rec("oneresult|no error"); catch, caught("oneresult"); end
try, [m, c, s, x] = confbd(host, "boardA", "0", " ", " "); rec("fourresults|no error"); catch, caught("fourresults"); end
try, confbd(host, "boardA", "0", " ", " "); rec("noassign|no error"); catch, caught("noassign"); end
try, [m, c] = confbd(host, "boardA", "0", " ", " ", " "); rec("sixargs|no error"); catch, caught("sixargs"); end
try, [m, c] = confbd(host, "boardA"); rec("twoargs|no error"); catch, caught("twoargs"); end

[m, c] = confbd(host, "boardA", "3", " ", " "); show("after", m, c);
[m, c] = confbd(host, "nosuch", "0", " ", " "); show("unknown", m, c);
[m, c] = confbd(deadhost, "boardA", "0", " ", " "); show("noserver", m, c);
[m, c, s] = confbd(host, "nosuch", "0", " ", " "); shows("unknown3", m, c, s);
[m, c, s] = confbd(deadhost, "boardA", "0", " ", " "); shows("noserver3", m, c, s);
rec("end");
)";

class Confbd : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        server_ = new MorvaServer;
        const std::string dir = server_->dir();
        const std::string record = dir + "/calls.txt";
        server_->writeFile("modprobe.sh", fakeProgram("modprobe", record), 0755);
        server_->writeFile("comedi_config.sh", fakeProgram("comedi_config", record), 0755);
        server_->writeFile("comedi-driver.conf", "boardA:modA:modelA\nboardB:modB:modelB\n");
        server_->args = {"--simulate", "--modprobe", dir + "/modprobe.sh", "--comedi-config",
                         dir + "/comedi_config.sh"};
        if (!server_->start()) return;

        scilabDir_ = dir + "/scilab";
        mkdir(scilabDir_.c_str(), 0755);
        std::ofstream(scilabDir_ + "/script.sce")
            << "exec(\"" SCILAB_LOADER "\", -1);\n"
            << "results = \"" << scilabDir_ << "/results.txt\";\n"
            << "host = \"" << server_->host() << "\";\n"
            << "deadhost = \"127.0.0.1:" << morvatest::unusedPort() << "\";\n"
            << kScript;
        const std::string command = "cd '" + scilabDir_ +
                                    "' && timeout 120 scilab-cli -nb -nwni -quit -f script.sce"
                                    " >stdout.txt 2>stderr.txt";
        const int status = system(command.c_str());
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

        std::ifstream in(scilabDir_ + "/results.txt");
        for (std::string line; std::getline(in, line);) {
            const size_t bar = line.find('|');
            results_[line.substr(0, bar)] = bar == std::string::npos ? "" : line.substr(bar + 1);
        }
        // Fourteen connections are expected; wait until the server has reported them all.
        server_->waitConsoleCount("morva: connected to", 14, 2000);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_GT(server_->port(), 0) << "server did not start: " << server_->errors();
        ASSERT_EQ(exitStatus_, 0) << readScilab("stderr.txt");
        ASSERT_TRUE(results_.count("end")) << readScilab("stdout.txt") << readScilab("stderr.txt");
    }
    static std::string readScilab(const std::string &name) {
        return morvatest::slurp(scilabDir_ + "/" + name);
    }
    static std::string result(const std::string &key) {
        auto it = results_.find(key);
        return it == results_.end() ? "<not recorded>" : it->second;
    }

    static MorvaServer *server_;
    static std::string scilabDir_;
    static int exitStatus_;
    static std::map<std::string, std::string> results_;
};
MorvaServer *Confbd::server_ = nullptr;
std::string Confbd::scilabDir_;
int Confbd::exitStatus_ = -1;
std::map<std::string, std::string> Confbd::results_;

TEST_F(Confbd, FiveStringsReturnModuleLoadingThenConfigurationMessage) {
    EXPECT_EQ(result("five"), "Driver modA configured.|Device modelA configured.|23|25");
}

// io and irq of a call with three or four arguments are left out; both given reach comedi_config
// as its one options argument "io,irq" (RefusedCallsMakeNoConnection shows the arguments).
TEST_F(Confbd, ThreeAndFourArgumentsLeaveOutTheMissingOptions) {
    EXPECT_EQ(result("three"), "Driver modA configured.|Device modelA configured.|23|25");
    EXPECT_EQ(result("four"), "Driver modB configured.|Device modelB configured.|23|25");
    EXPECT_EQ(result("both"), "Driver modA configured.|Device modelA configured.|0");
}

// comedi_config reads its options by position: an irq without io would be taken for the I/O base.
TEST_F(Confbd, AnIrqWithoutIoIsRefusedBeforeAnythingIsSent) {
    const std::string refusal =
        "999|confbd: an IRQ needs the I/O base before it: give io too "
        "(comedi_config reads its options in order, io,irq).";
    EXPECT_EQ(result("irqonly"), refusal);
    EXPECT_EQ(result("irqempty"), refusal);
}

// The third result tells the outcomes apart: configured, refused or failed, no server.
TEST_F(Confbd, ThirdResultIsTheOutcome) {
    EXPECT_EQ(result("both").substr(result("both").rfind('|')), "|0");
    EXPECT_EQ(result("unknown3"),
              "comedi_modprobe: board 'nosuch' is not in the driver table|comedi_config: board "
              "'nosuch' is not in the driver table|1");
    EXPECT_EQ(result("noserver3"), "||-1");
}

TEST_F(Confbd, WrongArgumentsRaiseCatchableErrors) {
    const std::map<std::string, std::string> expected = {
        {"number1", "814|confbd: expecting a  string"},
        {"number3", "814|confbd: expecting a string"},
        {"number5", "814|confbd: expecting a  string"},
        {"matrix2", "999|confbd: Wrong size for input argument #2: A single string expected."},
    };
    for (const auto &[key, text] : expected) EXPECT_EQ(result(key), text) << key;
}

TEST_F(Confbd, CountChecksRefuseOtherArgumentAndResultCounts) {
    const std::string results = "78|confbd: Wrong number of output argument(s): 2 to 3 expected.";
    const std::string arguments = "77|confbd: Wrong number of input argument(s): 3 to 5 expected.";
    EXPECT_EQ(result("oneresult"), results);
    EXPECT_EQ(result("noassign"), results);
    EXPECT_EQ(result("fourresults"), results);
    EXPECT_EQ(result("sixargs"), arguments);
    EXPECT_EQ(result("twoargs"), arguments);
}

// Scilab carried on after the refused calls: the later calls ran and the script ended normally.
TEST_F(Confbd, ScilabKeepsRunningAfterRefusedCalls) {
    EXPECT_EQ(result("after"), "Driver modA configured.|Device modelA configured.|23|25");
}

// Only the accepted calls reached the server, each with its own two connections, in order.
TEST_F(Confbd, RefusedCallsMakeNoConnection) {
    EXPECT_EQ(server_->readFile("calls.txt"),
              "modprobe -v modA|\ncomedi_config /dev/comedi0 modelA|\n"
              "modprobe -v modA|\ncomedi_config /dev/comedi1 modelA|\n"
              "modprobe -v modB|\ncomedi_config /dev/comedi2 modelB 0x300|\n"
              "modprobe -v modA|\ncomedi_config /dev/comedi0 modelA 0x300,5|\n"
              "modprobe -v modA|\ncomedi_config /dev/comedi3 modelA|\n");
    EXPECT_EQ(morvatest::countOf(server_->console(), "morva: connected to"), 14);
}

// A call right after a successful one keeps nothing of it: the unknown board gets the server's
// refusals.
TEST_F(Confbd, CallsAreIndependent) {
    EXPECT_EQ(result("unknown"),
              "comedi_modprobe: board 'nosuch' is not in the driver table|comedi_config: board "
              "'nosuch' is not in the driver table|58|56");
}

TEST_F(Confbd, NoServerGivesTwoEmptyStrings) {
    EXPECT_EQ(result("noserver"), "||0|0");
}

}  // namespace
