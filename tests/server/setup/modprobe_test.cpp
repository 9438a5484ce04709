// Module loading through the real server, with a recording stand-in for the module loader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "morva_server.h"
#include "setup_test_support.h"

namespace {

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;
using namespace setuptest;

const std::string kParams = "modprobe parameters: '-v' e 'modA'\n";
const std::vector<std::string> kArgv{"modprobe", "-v", "modA"};

std::vector<ProgramCase> outcomeCases() {
    return {
        {"exits with 0: its output on both streams, then the success reply",
         "echo \"loading $1 $2\"\necho note >&2\nexit 0\n",
         "comedi_modprobe/-v/boardA/",
         "loading -v modA\nnote\n" + framed('0', "Driver modA configured."),
         {"Exit:  0\n", "Message if ok: 'Driver modA configured.' \n",
          "server:fechando socket secundario {sock}\n"},
         kArgv,
         kParams},
        {"exits with another status: its own output, then a failure reply with the status",
         "echo 'modprobe: FATAL: Module modA not found' >&2\nexit 3\n",
         "comedi_modprobe/-v/boardA/",
         "modprobe: FATAL: Module modA not found\n" +
             framed('1', "Driver modA could not be loaded. (modprobe exit status 3)"),
         {"Exit:  3\n", "server:fechando socket secundario {sock}\n"},
         kArgv,
         kParams},
        {"killed by a signal: its output, then the failure reply",
         "echo 'half way'\nkill -TERM $$\n",
         "comedi_modprobe/-v/boardA/",
         "half way\n" + framed('1', "Driver modA could not be loaded."),
         {"Signal : 15\n", "server:fechando socket secundario {sock}\n"},
         kArgv,
         kParams},
        {"killed outright",
         "kill -KILL $$\n",
         "comedi_modprobe/-v/boardA/",
         framed('1', "Driver modA could not be loaded."),
         {"Signal : 9\n"},
         kArgv,
         kParams},
        {"parameters beyond the board are ignored",
         "exit 0\n",
         "comedi_modprobe/-v/boardA/extra/more/",
         framed('0', "Driver modA configured."),
         {"Exit:  0\n"},
         kArgv,
         kParams},
        {"program cannot be started: the start failure line, then a failure reply that says why",
         "",
         "comedi_modprobe/-v/boardA/",
         "server: Modprobe execution error. Check sent messages\n" +
             framed('1', "Driver modA could not be loaded. (modprobe could not be started: No such "
                         "file or directory)"),
         {"Started child process", "Exit:  127\n"},
         {},
         kParams,
         "/nonexistent/modprobe"},
    };
}

TEST(Modprobe, OutcomesOfTheProgram) {
    runProgramCases(outcomeCases());
}

TEST(Modprobe, ChildAndServerNameEachOther) {
    MorvaServer server;
    startServer(server);
    server.writeFile("fake-script.sh", "exit 0\n");
    ASSERT_EQ(server.exchange(request("comedi_modprobe/-v/boardA/")),
              framed('0', "Driver modA configured."));
    ASSERT_TRUE(consoleShows(server, {"Message if ok"}));
    expectStartLinesAgree(server, "PID %ld: Started child process.Parent PID is: %ld. \n",
                          "PID %ld: child process starts in PID %ld. \n");
}

TEST(Modprobe, CoreNoteFollowsTheStatusWord) {
    MorvaServer server;
    startServer(server);
    server.writeFile("fake-script.sh", "ulimit -c unlimited 2>/dev/null\nkill -SEGV $$\n");
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-v/boardA/")),
              framed('1', "Driver modA could not be loaded."));
    ASSERT_TRUE(consoleShows(server, {"Signal : 11"}));
    // Whether a core is written depends on the machine's limits; the line must say which.
    bool cored = system(("ls '" + server.dir() + "' | grep -q '^core'").c_str()) == 0;
    EXPECT_EQ(morvatest::countOf(server.console(), "Signal : 11 with core file. \n"),
              cored ? 1 : 0);
    EXPECT_EQ(morvatest::countOf(server.console(), "Signal : 11\n"), cored ? 0 : 1);
}

const char kAllowed[] =
    "' is not allowed; use -v, -r, -n, -q, -c, -s, -D (alone or together) or --verbose, "
    "--remove, --dry-run, --quiet, --showconfig, --syslog, --show-depends";

TEST(Modprobe, RefusedRequestsStartNoChild) {
    std::vector<Refusal> cases = {
        {"comedi_modprobe/v/boardA/",
         framed('1', "comedi_modprobe: option 'v' must begin with '-'"),
         "server: Type the modprobe command option(-v, -r, -c, -n...refer to the command manual "
         "for more info)\n"},
        {"comedi_modprobe/-v/boardZ/",
         framed('1', "comedi_modprobe: board 'boardZ' is not in the driver table"),
         "server: No driver could be found for this device: boardZ\n"},
        {"comedi_modprobe/-v/",
         framed('1', "comedi_modprobe: missing parameters; needs option/board"),
         "function = comedi_modprobe\n"},
    };
    for (std::string option :
         {"-C", "--config=evil.conf", "--config", "-d", "--dirname=.", "-S", "-f", "--force", "-vC",
          "-vV", "--verbose=1", "--verb", "-", "--", "-a", "-i"})
        cases.push_back({"comedi_modprobe/" + option + "/boardA/",
                         framed('1', "comedi_modprobe: option '" + option + kAllowed),
                         "server: refused modprobe option '" + option + "'\n"});

    expectRefusals(cases);
}

TEST(Modprobe, AllowedOptionsPassUnchangedRequestAfterRequest) {
    MorvaServer server;
    startServer(server);
    server.writeFile("fake-script.sh", "exit 0\n");
    for (std::string option :
         {"-r", "-vn", "-qsDc", "--dry-run", "--show-depends", "--remove", "--showconfig"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(server.exchange(request("comedi_modprobe/" + option + "/boardA/")),
                  framed('0', "Driver modA configured."));
        EXPECT_EQ(recordedArgv(server), (std::vector<std::string>{"modprobe", option, "modA"}));
        EXPECT_EQ(server.readFile("debug.txt"), "modprobe parameters: '" + option + "' e 'modA'\n");
    }
}

TEST(Modprobe, TableIsReadForEveryRequestAndItsLossEndsTheServer) {
    MorvaServer server;
    startServer(server);
    server.writeFile("fake-script.sh", "exit 0\n");
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-v/boardA/")),
              framed('0', "Driver modA configured."));
    server.writeFile("comedi-driver.conf", "boardA:modB:modelB\n");
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-v/boardA/")),
              framed('0', "Driver modB configured."));
    EXPECT_EQ(recordedArgv(server), (std::vector<std::string>{"modprobe", "-v", "modB"}));

    expectTableLossEndsServer(server, "comedi_modprobe/-v/boardA/");
}

TEST(Modprobe, OverlongModuleNameIsShortenedInTheReplyOnly) {
    const std::string module(1010, 'n');
    MorvaServer server;
    startServer(server);
    server.writeFile("comedi-driver.conf", "boardL:" + module + "\n");
    server.writeFile("fake-script.sh", "kill -TERM $$\n");
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-v/boardL/")),
              framed('1', "Driver " + module.substr(0, 995) + " could not be loaded."));
    EXPECT_EQ(recordedArgv(server), (std::vector<std::string>{"modprobe", "-v", module}));
    server.writeFile("fake-script.sh", "exit 0\n");
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-v/boardL/")),
              framed('0', "Driver " + module.substr(0, 1004) + " configured."));
}

TEST(Modprobe, ServerWithoutRootCannotChangeTheUserId) {
    MorvaServer server;
    startServer(server, FAKE_TOOL, FAKE_TOOL,
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    server.writeFile("fake-script.sh", "exit 0\n");
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-v/boardA/")),
              framed('1', "Driver modA could not be loaded. (modprobe could not run as user id 0: "
                          "Operation not permitted)"));
    EXPECT_TRUE(consoleShows(server, {"Started child process", "Exit:  126\n"}));
    EXPECT_EQ(server.readFile("debug.txt"), "Operation not permitted: Failed to set uid\n");
    EXPECT_FALSE(programRan(server));

    // Device configuration keeps the server's own user id.
    EXPECT_EQ(server.exchange(request("comedi_config/-v/0/boardA/")),
              framed('0', "Device modelA configured."));
    EXPECT_EQ(recorded(server, "uid="), std::vector<std::string>{"65534 euid=65534"});
    EXPECT_EQ(server.readFile("debug.txt"), "");
}

}  // namespace
