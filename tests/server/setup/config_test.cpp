// Device configuration through the real server, with a recording stand-in for the program.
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

const std::vector<std::string> kArgv{"comedi_config", "/dev/comedi0", "modelA", "0x300"};
// Each case that uses this appends its status. A program killed by a signal shows 0 here, and the
// signal number comes on a line of its own.
const std::string kLeft = "Left child process w/ socket= {sock} & status: ";

std::vector<ProgramCase> outcomeCases() {
    return {
        {"exits with 0: its output on both streams, then the success reply",
         "echo \"attaching $*\"\necho note >&2\nexit 0\n",
         "comedi_config/-v/0/boardA/0x300",
         "attaching /dev/comedi0 modelA 0x300\nnote\n" + framed('0', "Device modelA configured."),
         {"Arguments: /dev/comedi0,-v,boardA\n", "Model: modelA\n", kLeft + "0\n", "Exit: 0\n",
          "Message if ok: 'Device modelA configured.' \n",
          "server:fechando socket secundario {sock}\n"},
         kArgv,
         ""},
        {"no options argument: the vector ends after the model",
         "exit 0\n",
         "comedi_config/-v/0/boardA/",
         framed('0', "Device modelA configured."),
         {"Exit: 0\n"},
         {"comedi_config", "/dev/comedi0", "modelA"},
         ""},
        {"tokens past the options argument are ignored",
         "exit 0\n",
         "comedi_config/-v/0/boardA/0x300/5/extra",
         framed('0', "Device modelA configured."),
         {"Exit: 0\n"},
         kArgv,
         ""},
        {"eight-digit device number",
         "exit 0\n",
         "comedi_config/-q/12345678/sim/0,-1",
         framed('0', "Device comedi_test configured."),
         {"Arguments: /dev/comedi12345678,-q,sim\n", "Model: comedi_test\n"},
         {"comedi_config", "/dev/comedi12345678", "comedi_test", "0,-1"},
         ""},
        {"board not in the table: refused, no program starts with an empty model name",
         "exit 0\n",
         "comedi_config/-v/3/boardZ/1",
         framed('1', "comedi_config: board 'boardZ' is not in the driver table"),
         {"Arguments: /dev/comedi3,-v,boardZ\n", "Model: \n",
          "server: No model could be found for this device: boardZ\n"},
         {},
         ""},
        {"exits with another status: its own output, then a failure reply with the status",
         "echo '/dev/comedi0: No such file or directory' >&2\nexit 1\n",
         "comedi_config/-v/0/boardA/0x300",
         "/dev/comedi0: No such file or directory\n" +
             framed('1', "Device modelA not configured. (comedi_config exit status 1)"),
         {kLeft + "1\n", "Exit: 1\n", "server:fechando socket secundario {sock}\n"},
         kArgv,
         ""},
        {"killed by a signal: its output, the failure reply and the progress lines",
         "echo 'half way'\nkill -TERM $$\n",
         "comedi_config/-v/0/boardA/0x300",
         "half way\n" + framed('1', "Device modelA not configured."),
         {kLeft + "0\n", "Socket {sock}\n", "Signal : 15\n", "Right after signal\n",
          "After signal and concatenations\n", "server:fechando socket secundario {sock}\n",
          "after sendMsg\n"},
         kArgv,
         ""},
        {"program cannot be started: the start failure line, then a failure reply that says why",
         "",
         "comedi_config/-v/0/boardA/0x300",
         "server: comedi_config error. Check messages sent to client\n" +
             framed('1', "Device modelA not configured. (comedi_config could not be started: No "
                         "such file or directory)"),
         {"Child process started", kLeft + "127\n", "Exit: 127\n"},
         {},
         "",
         FAKE_TOOL,
         "/nonexistent/comedi_config"},
    };
}

TEST(ComediConfig, OutcomesOfTheProgram) {
    runProgramCases(outcomeCases());
}

TEST(ComediConfig, ChildAndServerNameEachOther) {
    MorvaServer server;
    startServer(server);
    server.writeFile("fake-script.sh", "exit 0\n");
    ASSERT_EQ(server.exchange(request("comedi_config/-v/0/boardA/")),
              framed('0', "Device modelA configured."));
    // This line belongs to the end of the request, so the start lines compared next should be on
    // the console by then.
    ASSERT_TRUE(consoleShows(server, {"Message if ok"}));
    expectStartLinesAgree(server, "PID %ld: Child process started, parent process is: %ld. \n",
                          "PID %ld: Child process starts on PID %ld. \n");
    std::string console = server.console();
    // Parent and child are both able to print after the fork; a second copy would show that the
    // line did not come from the parent alone.
    EXPECT_EQ(morvatest::countOf(console, "Left child process"), 1);
}

TEST(ComediConfig, RefusedRequestsStartNoChild) {
    // A refusal gives the request, its reply and a console line. The second request stops after
    // the device number, so it fails for the missing board before any value is judged.
    std::vector<Refusal> cases = {
        {"comedi_config/v/0/boardA/0x300",
         framed('1', "comedi_config: option 'v' must begin with '-'"),
         "server: Type comedi_config options (-v, -q, -i, -r...type 'comedi_config --help' for "
         "more info)\n"},
        {"comedi_config/-v/0/",
         framed('1', "comedi_config: missing parameters; needs option/device/board"),
         "function = comedi_config\n"},
    };
    // Nine digits are one more than allowed, while the eight of 12345678 pass in the outcome
    // table. Signs, hexadecimal and letters are refused too, so what ends up in the device path is
    // plain digits.
    for (std::string number : {"123456789", "1a", "-1", "-r", "0x1", "+2"})
        cases.push_back({"comedi_config/-v/" + number + "/boardA/0x300",
                         framed('1', "comedi_config: device number '" + number +
                                         "' is not 1 to 8 decimal digits"),
                         "server: refused device number '" + number + "'\n"});
    // A leading dash is refused even for a number: "-1" fails here, while "0,-1" is accepted in
    // the outcome table, so the argument cannot be taken for an option by the program. "08" fails
    // because a leading zero means octal, "0x" because no digit follows, and "1,,2" and "1,"
    // because an item is empty.
    for (std::string options : {"-r", "--remove", "-i", "--init-data=evil.bin", "-q", "1,-r", "+5",
                                "08", "0x", "1,,2", "1,", "-1", "abc"})
        cases.push_back({"comedi_config/-v/0/boardA/" + options,
                         framed('1', "comedi_config: options argument '" + options +
                                         "' is not a comma-separated list of integers"),
                         "server: refused comedi_config options argument '" + options + "'\n"});

    expectRefusals(cases);
}

TEST(ComediConfig, TableIsReadForEveryRequestAndItsLossEndsTheServer) {
    MorvaServer server;
    startServer(server);
    server.writeFile("fake-script.sh", "exit 0\n");
    EXPECT_EQ(server.exchange(request("comedi_config/-v/0/boardA/")),
              framed('0', "Device modelA configured."));
    // Four fields, so the model is the last one, modelC. The same request must give the new name
    // without a restart of the server.
    server.writeFile("comedi-driver.conf", "boardA:modB:modelB:modelC\n");
    EXPECT_EQ(server.exchange(request("comedi_config/-v/0/boardA/")),
              framed('0', "Device modelC configured."));

    // Has to come last, since the server is gone afterwards.
    expectTableLossEndsServer(server, "comedi_config/-v/0/boardA/");
}

TEST(ComediConfig, OverlongModelNameIsShortenedInTheReplyOnly) {
    // Long enough to overflow both replies, yet the table line, with its 11 leading characters,
    // has 1021 and still fits in one read of 1023.
    const std::string model(1010, 'm');
    MorvaServer server;
    startServer(server);
    server.writeFile("comedi-driver.conf", "boardL:mod:" + model + "\n");
    server.writeFile("fake-script.sh", "kill -TERM $$\n");
    // Both reply texts end up at 1023 characters, and the name gives way so that the ending
    // survives: 7 for "Device ", 1000 of the name and 16 for " not configured." here; 7, 1004 and
    // 12 for the success text below.
    EXPECT_EQ(server.exchange(request("comedi_config/-v/0/boardL/")),
              framed('1', "Device " + model.substr(0, 1000) + " not configured."));
    // The program gets all 1010 characters; the cut applies to the reply text alone.
    EXPECT_EQ(recordedArgv(server),
              (std::vector<std::string>{"comedi_config", "/dev/comedi0", model}));
    server.writeFile("fake-script.sh", "exit 0\n");
    EXPECT_EQ(server.exchange(request("comedi_config/-v/0/boardL/")),
              framed('0', "Device " + model.substr(0, 1004) + " configured."));
}

}  // namespace
