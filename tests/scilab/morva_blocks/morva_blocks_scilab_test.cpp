// The MORVA_AI/AO/DI/DO blocks and the morva_* script functions in real headless Scilab runs
// against the real morva --simulate: the closed-loop demo tracking its reference, several blocks
// on different channels and ranges in one diagram, failures caught by try/catch, the palette,
// timed acquisition checked sample by sample against the board's sine.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "morva_server.h"

namespace {

// One step of range 0 of the simulated board (-10..10 V over 65535), the largest conversion
// error of a value read back.
constexpr double kStep = 20.0 / 65535;

// Diagram helpers: blocks are given in a list, data links as rows [from, port, to, port]; the
// first block is the clock, which activates every other block that takes an activation.
const char kHelpers[] = R"SCI(
function scs_m = test_diagram(blocks, links, steps)
    scs_m = scicos_diagram();
    scs_m.props.tf = 0.1 * steps - 0.05;  // events at 0, 0.1, ...: `steps` of them
    clk = SampleCLK("define");
    clk.graphics.exprs = ["0.1"; "0"];
    clk.model.rpar = [0.1; 0];
    scs_m.objs(1) = clk;
    for i = 1:length(blocks)
        scs_m.objs(i + 1) = blocks(i);
    end
    for i = 1:length(blocks)
        if blocks(i).model.evtin <> [] then
            scs_m.objs($ + 1) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[5, -1], ..
                                            from=[1, 1, 0], to=[i + 1, 1, 1]);
        end
    end
    for r = 1:size(links, 1)
        scs_m.objs($ + 1) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[1, 1], ..
                                        from=[links(r, 1) + 1, links(r, 2), 0], ..
                                        to=[links(r, 3) + 1, links(r, 4), 1]);
    end
endfunction
function b = block(gui, exprs)
    execstr("b = " + gui + "(""define"");");
    b.graphics.exprs = exprs;
endfunction
function b = sink(name)
    b = TOWS_c("define");
    b.graphics.exprs = ["100"; name; "1"];
endfunction
function put(name, v)
    mputl(msprintf("%.17g\n", v(:)), out_dir + "/" + name);
endfunction
function put_text(name, t)
    mputl(t, out_dir + "/" + name);
endfunction
)SCI";

// Gives each test a MORVA server of its own and a way to run Scilab against it. Results travel
// through files in the server's directory: the script writes them with put and put_text into
// out_dir, and the test reads them back with numbers and file once Scilab has ended. Two runs in
// one test share that directory, so scilab.out holds the last run's output only, while files put
// by the first run stay until they are written again.
class BlocksInScilab : public ::testing::Test {
   protected:
    // A fatal failure in SetUp keeps googletest from entering the test body, so no test runs
    // Scilab against a server that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Runs the script after the loader and the helpers, with `quiet` as QUESTA_QUIET (null:
    // unset); its exit status.
    int run(const std::string &script, const char *quiet = "1") {
        // out_dir and h are set before the test's own lines because put and put_text find out_dir
        // in the variables of their caller, and the scripts pass h wherever a host is wanted.
        // SCILAB_DIR must be a string literal, as it is joined to its neighbours at compile time.
        std::string text = "exec(\"" SCILAB_DIR "/loader.sce\", -1);\nout_dir = \"" + server.dir() +
                           "\";\nh = \"" + server.host() + "\";\n" + kHelpers + script;
        server.writeFile("test.sce", text);
        // With null the variable is removed by env -u rather than merely left alone: a
        // QUESTA_QUIET in the environment of whoever starts the tests would otherwise reach Scilab
        // and decide the checks of the default.
        std::string environment = quiet != nullptr ? std::string("QUESTA_QUIET=") + quiet
                                                   : std::string("-u QUESTA_QUIET");
        // The time limit turns a hung Scilab into a failed test: timeout ends it after 120 s and
        // exits with 124, which run then returns in place of 0. Standard error is sent after
        // standard output has been redirected, so both end up in scilab.out, where output() finds
        // them.
        std::string command = "cd '" + server.dir() + "' && env " + environment +
                              " MORVA_HOST=" + server.host() +
                              " timeout 120 " SCILAB_CLI " -nb -nwni -quit -f '" + server.dir() +
                              "/test.sce' >'" + server.dir() + "/scilab.out' 2>&1";
        int status = std::system(command.c_str());
        // system gives a wait status, not an exit code, and WEXITSTATUS means something only for a
        // normal exit. A shell ended by a signal, or a system call that itself failed, comes back
        // as -1, which no caller takes for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string file(const std::string &name) const { return server.readFile(name); }
    std::string output() const { return server.readFile("scilab.out"); }
    // Reads back what put wrote, one number a line. A matrix arrives column after column, since
    // put flattens it with v(:): element (k, c) of 1500 rows, counted from 0, is at c * 1500 + k.
    // Reading stops at the first word that is no number, so a bad value shows as a short vector;
    // check the size before indexing. The 17 digits written bring each finite double back
    // unchanged.
    std::vector<double> numbers(const std::string &name) const {
        std::vector<double> v;
        std::istringstream in(file(name));
        for (double d; in >> d;) v.push_back(d);
        return v;
    }

    // A member rather than a static, because googletest builds a new fixture for each test: the
    // values written to outputs and lines, and the console text that is counted, come from one
    // test alone.
    morvatest::MorvaServer server;
};

// Library lines that the demos and the block family print only when asked (QUESTA_QUIET=0).
bool hasLibraryLines(const std::string &out) {
    // One match is enough, wherever it stands in the output. The texts are beginnings or parts of
    // lines, so what follows them, such as a host, does not matter.
    for (const char *line : {"client:Abrindo socket", "client: connected to",
                             "RECEBI:", "Valor inicial do socket", "Imprimindo tudo"})
        if (out.find(line) != std::string::npos) return true;
    return false;
}

// The demo runs in real time (50 steps a second: no step shorter than 20 ms), says its measured
// period, and prints no library lines by default.
TEST_F(BlocksInScilab, ClosedLoopDemoTracksItsReference) {
    // exec runs the demo in the script's own scope, so the demo_ variables it leaves can be put
    // into files afterwards. The null leaves QUESTA_QUIET unset, which is what makes the check for
    // library lines a check of the default.
    ASSERT_EQ(run("exec(\"" SCILAB_DIR "/demo_closed_loop.sce\", -1);\n"
                  "put(\"err\", demo_err);\nput(\"y\", demo_y);\nput(\"r\", demo_r);\n"
                  "put(\"period\", demo_step_period);\n",
                  nullptr),
              0)
        << output();
    EXPECT_FALSE(hasLibraryLines(output())) << output();
    std::vector<double> period = numbers("period");
    ASSERT_EQ(period.size(), 1u);
    // Half a millisecond under the nominal 20 ms, to allow for timer and measuring error. There is
    // no upper bound, so a loaded machine that runs the steps late does not fail here.
    EXPECT_GE(period[0], 0.0195);
    // The expected sentence is built from the period the demo itself measured, so it holds for
    // whatever pace this run had: 0.02004 s gives "20.0 ms (20.0 ms asked". The text stops there,
    // leaving the rest of the demo's line free.
    char said[64];
    std::snprintf(said, sizeof said, "measured step period: %.1f ms (20.0 ms asked",
                  1000 * period[0]);
    EXPECT_NE(output().find(said), std::string::npos) << output();
    std::vector<double> y = numbers("y"), r = numbers("r"), err = numbers("err");
    // 200 samples at 50 a second are 4 s, two whole periods of the 0.5 Hz reference, so both of
    // its peaks fall within the data that the swing check below looks at.
    ASSERT_EQ(y.size(), 200u) << output();
    ASSERT_EQ(r.size(), 200u);
    ASSERT_EQ(err.size(), 1u);
    // The integral controller (gain 0.8) lags a 3 V, 0.5 Hz sine sampled at 50/s by at most a
    // quarter of a step's change (0.19 V), plus one conversion step: stated bound 0.1 V.
    EXPECT_LT(err[0], 0.1);
    // The loop really went through the board: the input followed the output over the swing.
    double lo = 0, hi = 0;
    // Both extremes start at 0, so an input that stayed at one level could satisfy at most one of
    // the two checks. The 2.8 V asked for leaves 0.2 V below the 3 V amplitude for the loop's lag.
    for (double v : y) lo = std::min(lo, v), hi = std::max(hi, v);
    EXPECT_LT(lo, -2.8);
    EXPECT_GT(hi, 2.8);
    EXPECT_NE(output().find("max tracking error after 0.5 s"), std::string::npos);
}

// The sine demo prints its samples and nothing of the block's commentary unless asked for it.
TEST_F(BlocksInScilab, SineDemoPrintsItsSamplesOnly) {
    // The number of samples is taken from the variable the demo leaves in the script's scope, not
    // from counting printed lines.
    ASSERT_EQ(run("exec(\"" SCILAB_DIR "/demo_sine.sce\", -1);\n"
                  "put(\"count\", size(sine.values, \"*\"));\n",
                  nullptr),
              0)
        << output();
    EXPECT_FALSE(hasLibraryLines(output())) << output();
    EXPECT_NE(output().find("t [s]"), std::string::npos) << output();
    EXPECT_EQ(numbers("count"), std::vector<double>{40});
    // The same demo again, now asking for the commentary: this shows that the silence above came
    // from the setting and not from a text that is no longer printed. It has to follow the checks
    // of the first run, whose scilab.out it overwrites.
    ASSERT_EQ(run("exec(\"" SCILAB_DIR "/demo_sine.sce\", -1);\n", "0"), 0) << output();
    EXPECT_NE(output().find("Imprimindo tudo pela primeira vez!!!"), std::string::npos);
}

// The block family and the script functions print none of the client library's lines unless
// QUESTA_QUIET=0 asks for them; the specified block, used directly, keeps its commentary.
TEST_F(BlocksInScilab, TheFamilyIsQuietUnlessAsked) {
    // One script function and one block, so both ways into the client library are covered. The
    // diagram runs 2 steps: its final time is 0.1 * 2 - 0.05 = 0.15 s, which takes in the events
    // at 0 and 0.1 and gives the two values expected in "a".
    const std::string family = R"SCI(
v = morva_read(h, 0, 8, 0);
scicos_simulate(test_diagram(list(block("MORVA_AI", [h; "0"; "0"; "4"; "0"]), sink("a")), ..
                             [1 1 2 1], 2), list(), "nw");
put("a", a.values);
)SCI";
    ASSERT_EQ(run(family, nullptr), 0) << output();
    EXPECT_FALSE(hasLibraryLines(output())) << output();
    EXPECT_EQ(numbers("a").size(), 2u);
    ASSERT_EQ(run(family, "0"), 0) << output();
    EXPECT_NE(output().find("client: connected to 127.0.0.1"), std::string::npos) << output();

    // The family is run again with COMEDI_NET_AN_IN added and the variable unset. The first run
    // printed no library lines under the same setting, so those found now come from the added
    // block.
    ASSERT_EQ(run(family + R"SCI(
b = COMEDI_NET_AN_IN("define");
b.graphics.exprs = [h; "0"; "0"; "4"; "0"];
scicos_simulate(test_diagram(list(b, sink("c")), [1 1 2 1], 2), list(), "nw");
)SCI",
                  nullptr),
              0)
        << output();
    // Each line is looked for by itself, unlike in hasLibraryLines, where one is enough: losing
    // any of the four fails the test and is named in the message.
    for (const char *line : {"Imprimindo tudo pela primeira vez!!!", "client:Abrindo socket",
                             "client: connected to 127.0.0.1", "RECEBI: '"})
        EXPECT_NE(output().find(line), std::string::npos) << line << "\n" << output();
}

// Covers the mixing up of values between blocks that share a session: the inputs differ in
// channel, range and width, and each has its own sink, so a reply handed to the wrong block shows
// as a wrong voltage.
TEST_F(BlocksInScilab, SeveralBlocksInOneDiagramGiveTheirOwnChannels) {
    // Sources and their sinks alternate, so each row of links joins an odd block to the even one
    // after it; the numbers count from the list, and test_diagram adds 1 for the clock. No data
    // link puts MORVA_DI after MORVA_DO, or the last MORVA_AI after MORVA_AO, so only the last of
    // the 5 steps is kept for "f" and "g", when the writes of earlier steps have long been made.
    ASSERT_EQ(run(R"SCI(
blocks = list(block("MORVA_AI", [h; "0"; "0"; "4"; "0"]), sink("a"), ..
              block("MORVA_AI", [h; "0"; "0"; "6"; "1"]), sink("b"), ..
              block("MORVA_AI", [h; "0"; "0"; "[13 11 5]"; "0"]), sink("c"), ..
              block("MORVA_AI", [h; "0"; "0"; "9"; "2"]), sink("d"), ..
              block("MORVA_AI", [h; "0"; "0"; "15"; "1"]), sink("e"), ..
              block("CONST_m", "[1; 0]"), block("MORVA_DO", [h; "0"; "2"; "[3 4]"]), ..
              block("MORVA_DI", [h; "0"; "2"; "[3 4]"]), sink("f"), ..
              block("CONST_m", "-4.25"), block("MORVA_AO", [h; "0"; "1"; "1"; "0"]), ..
              block("MORVA_AI", [h; "0"; "0"; "1"; "1"]), sink("g"));
links = [1 1 2 1; 3 1 4 1; 5 1 6 1; 7 1 8 1; 9 1 10 1; 11 1 12 1; 13 1 14 1; 15 1 16 1; ..
         17 1 18 1];
scs_m = test_diagram(blocks, links, 5);
scicos_simulate(scs_m, list(), "nw");
put("a", a.values); put("b", b.values); put("c", c.values($, :)); put("d", d.values);
put("e", e.values); put("f", f.values($, :)); put("g", g.values($));
put("counts", [size(a.values, 1); size(c.values, 1); size(f.values, 1)]);
)SCI"),
              0)
        << output();
    struct Expect {
        const char *var;
        std::vector<double> values;
    };
    // Values stand in the order in which the block lists its channels, not in ascending order:
    // "[13 11 5]" must give 9, 7.5 and -1 in that order.
    const std::vector<Expect> expected = {
        {"a", {1, 1, 1, 1, 1}},            // channel 4, range 0
        {"b", {2.5, 2.5, 2.5, 2.5, 2.5}},  // channel 6, range 1 (-5..5)
        {"c", {9, 7.5, -1}},               // three channels pipelined, last step
        {"d", {4.5, 4.5, 4.5, 4.5, 4.5}},  // channel 9, range 2 (0..10)
        {"e", {-5, -5, -5, -5, -5}},       // -12 V on range 1: the range's limit
        {"f", {1, 0}},                     // lines written by MORVA_DO, read back
        {"g", {-4.25}},                    // output 1 written, its wired input read
    };
    // The size is asserted before the values are compared, since a short file would otherwise be
    // indexed past its end. The tolerance is the step of range 0, about 0.0003 V; ranges 1 and 2
    // span 10 V and have steps half as large.
    for (const Expect &e : expected) {
        std::vector<double> got = numbers(e.var);
        ASSERT_EQ(got.size(), e.values.size()) << e.var << "\n" << output();
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], e.values[i], kStep) << e.var << "[" << i << "]";
    }
    // Only the last rows of "c" and "f" were written out, so their row counts are checked here:
    // these sinks too must have received a value at each of the 5 steps.
    EXPECT_EQ(numbers("counts"), (std::vector<double>{5, 5, 5}));
    // Nine blocks naming one host: one session, one connection, for the whole simulation.
    server.waitIdle();
    std::string console = server.console();
    size_t connections = 0;
    // Counts the sessions the server announced on its console. The script of this test calls no
    // morva_ function, so each connection counted was made by a block.
    for (size_t at = console.find("morva: connected to"); at != std::string::npos;
         at = console.find("morva: connected to", at + 1))
        ++connections;
    EXPECT_EQ(connections, 1u);
}

TEST_F(BlocksInScilab, FailuresAreCaughtAndTheNextSimulationRuns) {
    // A port on which nothing listens, so that connecting is refused at once instead of running
    // into a time limit. The text is spliced into the script and is also what the error must name.
    std::string down = "127.0.0.1:" + std::to_string(morvatest::unusedPort());
    // Each attempt writes a file either way, "simulated" or the error's text, so a failure that
    // was not raised shows as a wrong text. The catch also lets the script go on to the next case
    // and exit with 0. In the %nan case, 3 steps leave a later step that can report the failed
    // write, while 1 step has its only event at 0 and leaves just the end of the simulation. The
    // good run comes last, to show that no earlier failure is left behind in the session.
    ASSERT_EQ(run(R"SCI(
// Each simulation at the top level: a diagram's parameters are evaluated in its caller.
scs_m = test_diagram(list(block("MORVA_AI", [h; "0"; "0"; "99"; "0"]), sink("unused")), [1 1 2 1], 3);
try
    scicos_simulate(scs_m, list(), "nw"); put_text("bad_channel", "simulated");
catch
    put_text("bad_channel", lasterror());
end
scs_m = test_diagram(list(block("CONST_m", "1"), block("MORVA_AO", [h; "0"; "0"; "0"; "0"])), ..
                     [1 1 2 1], 3);
try
    scicos_simulate(scs_m, list(), "nw"); put_text("ao_on_input", "simulated");
catch
    put_text("ao_on_input", lasterror());
end
scs_m = test_diagram(list(block("MORVA_DI", [")SCI" +
                  down + R"SCI("; "0"; "2"; "0"]), ..
                          sink("unused")), [1 1 2 1], 3);
try
    scicos_simulate(scs_m, list(), "nw"); put_text("server_down", "simulated");
catch
    put_text("server_down", lasterror());
end
scs_m = test_diagram(list(block("MORVA_AI", [h; "0"; "0"; "-1"; "0"]), sink("unused")), [1 1 2 1], 3);
try
    scicos_simulate(scs_m, list(), "nw"); put_text("bad_dialog", "simulated");
catch
    put_text("bad_dialog", lasterror());
end
// An output that fails after the input ahead of it has opened the session: its write was sent
// ahead, and its failure stops the simulation at the block's next step, or at the end.
for steps = [3 1]
    scs_m = test_diagram(list(block("MORVA_AI", [h; "0"; "0"; "4"; "0"]), sink("unused"), ..
                              block("CONST_m", "%nan"), block("MORVA_AO", [h; "0"; "1"; "1"; "0"])), ..
                         [1 1 2 1; 3 1 4 1], steps);
    try
        scicos_simulate(scs_m, list(), "nw"); put_text("ao_nan_" + string(steps), "simulated");
    catch
        put_text("ao_nan_" + string(steps), lasterror());
    end
end
scicos_simulate(test_diagram(list(block("MORVA_AI", [h; "0"; "0"; "4"; "0"]), sink("good")), ..
                             [1 1 2 1], 3), list(), "nw");
put("good", good.values);
)SCI"),
              0)
        << output();
    // A file written by the script and the pieces of text that must be found in it. Pieces rather
    // than whole messages, so that wording added around them by Scilab does not matter.
    struct Case {
        const char *file;
        std::vector<std::string> parts;
    };
    // The texts must tell the user which block failed: its name, host and subdevice, then the
    // channel and the reason. The dialog case names no host, because its parameters are turned
    // down before the block deals with a server.
    const std::vector<Case> cases = {
        {"bad_channel",
         {"MORVA_AI (" + server.host() + ", subdevice 0)", "channel 99",
          "comedi_data_read_phys: channel 99 does not exist on subdevice 0 (16 channels)"}},
        {"ao_on_input", {"MORVA_AO (" + server.host() + ", subdevice 0)", "channel 0", "Invalid"}},
        {"server_down",
         {"MORVA_DI (" + down + ", subdevice 2)", "no reply from the server",
          "no connection to " + down}},
        {"bad_dialog", {"MORVA_AI", "invalid parameter"}},
        {"ao_nan_3",
         {"MORVA_AO (" + server.host() + ", subdevice 1)", "channel 1",
          "not a finite real number"}},
        {"ao_nan_1",
         {"MORVA_AO (" + server.host() + ", subdevice 1)", "channel 1",
          "not a finite real number"}},
    };
    for (const Case &c : cases) {
        std::string text = file(c.file);
        for (const std::string &part : c.parts)
            EXPECT_NE(text.find(part), std::string::npos) << c.file << ": " << text;
    }
    // The dialog's own reason is on the console.
    EXPECT_NE(output().find("MORVA_AI: Channels: 1 to 32 non-negative whole numbers are expected"),
              std::string::npos);
    // Three steps, three values, each the 1 V of channel 4: the simulation after seven failed ones
    // starts afresh and reads correctly.
    std::vector<double> good = numbers("good");
    ASSERT_EQ(good.size(), 3u);
    for (double v : good) EXPECT_NEAR(v, 1.0, kStep);
}

TEST_F(BlocksInScilab, ScriptFunctionsReadWriteAndFailAsScriptErrors) {
    std::string down = "127.0.0.1:" + std::to_string(morvatest::unusedPort());
    ASSERT_EQ(run(R"SCI(
morva_write(h, 1, 0, 0, 3.75);
v = [morva_read(h, 0, 0, 0); morva_read(h, 0, 0, 1); morva_read(h, 0, 8, 0)];
morva_dio_write(h, 2, 6, 1);
d = morva_dio_read(h, 2, 6);
morva_dio_write(h, 2, 6, 0);
d = [d; morva_dio_read(h, 2, 6)];
put("v", v); put("d", d);
put_text("info", morva_info(h));
function e = err_of(cmd)
    e = "no error";
    try
        execstr(cmd);
    catch
        e = lasterror();
    end
endfunction
put_text("errors", [err_of("morva_read(h, 0, 99, 0)"); ..
                     err_of("morva_write(h, 0, 0, 0, 1)"); ..
                     err_of("morva_dio_write(h, 2, 1, 2)"); ..
                     err_of("morva_read(h, 0, 1.5, 0)"); ..
                     err_of("morva_read(1, 0, 1, 0)"); ..
                     err_of("morva_read("")SCI" +
                  down + R"SCI("", 0, 1, 0)"); ..
                     err_of("morva_info(h, 1)"); ..
                     err_of("morva_write(h, 1, 0, 0, 25)")]);
)SCI"),
              0)
        << output();
    std::vector<double> v = numbers("v");
    ASSERT_EQ(v.size(), 3u) << output();
    // 3.75 V falls between two codes: (3.75 + 10) / 20 * 65535 = 45055.3. What comes back is
    // therefore a neighbouring code's voltage, and the comparison needs the tolerance of a step.
    EXPECT_NEAR(v[0], 3.75, kStep);
    EXPECT_NEAR(v[1], 3.75, kStep);
    EXPECT_NEAR(v[2], 3.3, kStep);
    EXPECT_EQ(numbers("d"), (std::vector<double>{1, 0}));
    // rfind with position 0 tests for a beginning, without searching the rest of the text. Only
    // the first lines of the description are fixed here; what follows may change.
    EXPECT_EQ(file("info").rfind("subdevices 3\n0 ai channels 16 maxdata 65535", 0), 0u)
        << file("info");
    std::vector<std::string> errors;
    std::istringstream lines(file("errors"));
    for (std::string line; std::getline(lines, line);) errors.push_back(line);
    // One line for each command, in the order of the script, so the indices below follow the
    // calls. A message that took two lines would shift the later ones, which this count catches
    // first.
    ASSERT_EQ(errors.size(), 8u) << file("errors");
    EXPECT_EQ(errors[0],
              "morva_read: comedi_data_read_phys: channel 99 does not exist on subdevice 0 (16 "
              "channels)");
    // Writing to subdevice 0, which is the analog input. Only the name of the calling function is
    // fixed; the reason after it is left open.
    EXPECT_EQ(errors[1].rfind("morva_write: ", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2], "morva_dio_write: Wrong value for input argument #4: 0 or 1 expected.");
    EXPECT_EQ(errors[3],
              "morva_read: Wrong value for input argument #3: A non-negative integer expected.");
    EXPECT_EQ(errors[4], "morva_read: Wrong type for input argument #1: A single string expected.");
    // The address appears twice because two messages are joined: the script function's "no reply
    // from" and, behind it, the cause given by the failed connection.
    EXPECT_EQ(errors[5], "morva_read: no reply from " + down + ": no connection to " + down +
                             " (Connection refused)");
    EXPECT_NE(errors[6].find("morva_info: Wrong number of input argument"), std::string::npos)
        << errors[6];
    // A value outside the output's range is refused, not clamped.
    EXPECT_EQ(errors[7],
              "morva_write: comedi_data_write_phys: value 25 is outside range 0 (-10 to 10 V) of "
              "subdevice 1 channel 0; nothing was written");
}

// A server that refuses writes (--read-only) answers them with its failure status: every write
// raises, from the script functions and from the output blocks (sent ahead or not); reads go on.
class ReadOnlyServer : public BlocksInScilab {
   protected:
    // Replaces the base SetUp instead of calling it, because the option must be among the
    // arguments before the server is started.
    void SetUp() override {
        server.args.push_back("--read-only");
        ASSERT_TRUE(server.start());
    }
};

TEST_F(ReadOnlyServer, EveryWriteRaises) {
    // simulated returns the error's text, or "simulated" if nothing was raised, so the three
    // diagrams can be gathered in one column of text. The read between the failing writes shows
    // that the server still serves a client it has just refused.
    ASSERT_EQ(run(R"SCI(
function e = err_of(cmd)
    e = "no error";
    try
        execstr(cmd);
    catch
        e = lasterror();
    end
endfunction
put_text("functions", [err_of("morva_write(h, 1, 0, 0, 1.5)"); ..
                        err_of("morva_dio_write(h, 2, 0, 1)")]);
put("read", morva_read(h, 0, 8, 0));
function e = simulated(blocks, links)
    e = "simulated";
    try
        scicos_simulate(test_diagram(blocks, links, 3), list(), "nw");
    catch
        e = lasterror();
    end
endfunction
// The output alone (answered at once), and after an input (sent ahead).
put_text("blocks", [simulated(list(block("CONST_m", "1"), ..
                                   block("MORVA_AO", [h; "0"; "1"; "0"; "0"])), [1 1 2 1]); ..
                    simulated(list(block("CONST_m", "1"), block("MORVA_DO", [h; "0"; "2"; "5"])), ..
                              [1 1 2 1]); ..
                    simulated(list(block("MORVA_AI", [h; "0"; "0"; "4"; "0"]), sink("unused"), ..
                                   block("CONST_m", "1"), ..
                                   block("MORVA_AO", [h; "0"; "1"; "0"; "0"])), [1 1 2 1; 3 1 4 1])]);
)SCI"),
              0)
        << output();
    // Each error names the caller, then carries the server's own text.
    const std::string refused = "writing is disabled on this server (read-only)";
    // Checks both ends of the chain: the text must begin with the caller, and the server's reason
    // must come through somewhere after it.
    auto expectRefusal = [&](const std::string &text, const std::string &from) {
        EXPECT_EQ(text.rfind(from, 0), 0u) << text;
        EXPECT_NE(text.find(refused), std::string::npos) << text;
    };
    // Keeps the lines that begin an error and drops others that an error text may bring along, so
    // the results can be counted. "simulated" is kept on purpose: a diagram that raised nothing
    // then fails its own check instead of shifting the entries after it. A "no error" from err_of
    // is dropped and shows as a wrong count.
    auto linesOf = [&](const std::string &name) {
        std::vector<std::string> v;
        std::istringstream in(file(name));
        for (std::string line; std::getline(in, line);)
            if (line.find("MORVA_") != std::string::npos || line.find("morva_") == 0 ||
                line == "simulated")
                v.push_back(line);
        return v;
    };
    std::vector<std::string> functions = linesOf("functions");
    ASSERT_EQ(functions.size(), 2u) << file("functions");
    expectRefusal(functions[0], "morva_write: ");
    expectRefusal(functions[1], "morva_dio_write: ");
    std::vector<double> read = numbers("read");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_NEAR(read[0], 3.3, kStep);
    std::vector<std::string> blocks = linesOf("blocks");
    ASSERT_EQ(blocks.size(), 3u) << file("blocks");
    expectRefusal(blocks[0], "MORVA_AO (" + server.host() + ", subdevice 1): channel 0: ");
    expectRefusal(blocks[1], "MORVA_DO (" + server.host() + ", subdevice 2): line 5: ");
    // This write was sent ahead, after an input had opened the session, yet its error must read
    // like that of the output alone in blocks[0]: how a write was sent may not change what the
    // user is told.
    expectRefusal(blocks[2], "MORVA_AO (" + server.host() + ", subdevice 1): channel 0: ");
}

// A host that no connection can be made to because of its text says so: a name that does not
// resolve, a port that is no port, a text of no known shape; not "refused".
TEST_F(BlocksInScilab, UnreachableHostTextsAreNamed) {
    // Names under .invalid are reserved and never registered, so the lookup fails without
    // depending on some real host being absent. The other texts fail by their form: a port of
    // letters, port 0, and a bracket that is not closed.
    ASSERT_EQ(run(R"SCI(
function e = err_of(cmd)
    e = "no error";
    try
        execstr(cmd);
    catch
        e = lasterror();
    end
endfunction
put_text("errors", [err_of("morva_read(""nosuch.invalid"", 0, 1, 0)"); ..
                     err_of("morva_write(""nosuch.invalid:4000"", 1, 0, 0, 1)"); ..
                     err_of("morva_dio_read(""127.0.0.1:abc"", 2, 0)"); ..
                     err_of("morva_info(""127.0.0.1:0"")"); ..
                     err_of("morva_read(""[::1"", 0, 1, 0)")]);
scs_m = test_diagram(list(block("MORVA_AI", ["nosuch.invalid"; "0"; "0"; "3"; "0"]), ..
                          sink("unused")), [1 1 2 1], 3);
try
    scicos_simulate(scs_m, list(), "nw"); put_text("block", "simulated");
catch
    put_text("block", lasterror());
end
)SCI"),
              0)
        << output();
    std::vector<std::string> errors;
    std::istringstream lines(file("errors"));
    for (std::string line; std::getline(lines, line);) errors.push_back(line);
    // Beginnings of the messages, in the order of the calls. Those about a name stop at the
    // bracket, since the resolver's own explanation follows there and its wording differs between
    // systems.
    const std::vector<std::string> expected = {
        "morva_read: no connection to nosuch.invalid: the host name \"nosuch.invalid\" does not "
        "resolve (",
        "morva_write: no connection to nosuch.invalid:4000: the host name \"nosuch.invalid\" does "
        "not resolve (",
        "morva_dio_read: no connection to 127.0.0.1:abc: the port \"abc\" is not a number from 1 "
        "to 65535",
        "morva_info: no connection to 127.0.0.1:0: the port \"0\" is not a number from 1 to 65535",
        "morva_read: no connection to [::1: the host text \"[::1\" is not host, host:port, "
        "[address] or [address]:port",
    };
    ASSERT_EQ(errors.size(), expected.size()) << file("errors");
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(errors[i].rfind(expected[i], 0), 0u) << errors[i];
    // The block reports the same cause as the script function, behind its own label and channel,
    // so the text is searched for rather than expected at the start.
    EXPECT_NE(file("block").find("MORVA_AI (nosuch.invalid, subdevice 0): channel 3: no connection "
                                 "to nosuch.invalid: the host name \"nosuch.invalid\" does not "
                                 "resolve ("),
              std::string::npos)
        << file("block");
}

TEST_F(BlocksInScilab, PaletteAndIconsWithoutGraphics) {
    // The dialogs cannot be shown without graphics, so scicos_getvalue is replaced by setvalue;
    // funcprot(0) lets a function's name be assigned again without a warning. The "set" call is
    // what turns the texts in exprs into ports and icon: "[2 3]" becomes one output of 2 rows on
    // MORVA_AI, and "[0 1]" one input of 2 rows on MORVA_AO.
    ASSERT_EQ(run(R"SCI(
put_text("palette", [morva_daq_palette.name; morva_daq_palette.blockNames(:)]);
// The dialogs answered from the blocks' texts, as a simulation by script does.
funcprot(0);
scicos_getvalue = setvalue;
%scicos_context = struct();
%scicos_prob = %f;
b = MORVA_AI("define");
b.graphics.exprs = ["daq-host:4000"; "0"; "0"; "[2 3]"; "1"];
b = MORVA_AI("set", b);
put_text("style", b.graphics.style);
put("ports", [b.model.out; size(b.model.in, "*")]);
o = MORVA_AO("define");
o.graphics.exprs = [h; "0"; "1"; "[0 1]"; "0"];
o = MORVA_AO("set", o);
put("ao_ports", [o.model.in; size(o.model.out, "*")]);
)SCI"),
              0)
        << output();
    // Compared whole, so the order of the blocks in the palette counts as well, and a block added
    // to it must be added here.
    EXPECT_EQ(file("palette"),
              "Remote DAQ\nMORVA_AI\nMORVA_AO\nMORVA_DI\nMORVA_DO\nCOMEDI_NET_AN_IN\n");
    std::string style = file("style");
    EXPECT_NE(style.find("daq-host:4000"), std::string::npos) << style;
    EXPECT_NE(style.find("ch 2,3"), std::string::npos) << style;
    EXPECT_EQ(numbers("ports"), (std::vector<double>{2, 0}));  // one port of two rows
    EXPECT_EQ(numbers("ao_ports"), (std::vector<double>{2, 0}));
}

// morva_acquire: n samples of the sine and two fixed channels on the board's clock, every one at
// its exact time (3000/s asked: the clock's 333350 ns); a second range; lost scans counted; its
// failures as script errors, after which the next acquisition runs.
TEST_F(BlocksInScilab, AcquireGivesTheSineAtItsSampleTimes) {
    std::string down = "127.0.0.1:" + std::to_string(morvatest::unusedPort());
    // Channels are given once as a row and once as a column, and both forms must work. Columns of
    // the result follow the order asked for: in [8; 2] channel 8 comes first, so v2(:, 1) holds
    // its 3.3 V. Among the failing calls, 0:16 is 17 channels, one more than allowed, and range 3
    // is one past the last.
    ASSERT_EQ(run(R"SCI(
[t, v] = morva_acquire(h, [2 4 8], 3000, 1500);
put("t", t); put("v", v); put("size", size(v));
[t2, v2, lost] = morva_acquire(h, [8; 2], 250, 20, 1);
put("v2", v2(:, 1)); put("lost", lost); put("t2", t2($));
function e = err_of(cmd)
    e = "no error";
    try
        execstr(cmd);
    catch
        e = lasterror();
    end
endfunction
put_text("errors", [err_of("morva_acquire(h, [2 2], 1000, 10)"); ..
                     err_of("morva_acquire(h, 2, 0, 10)"); ..
                     err_of("morva_acquire(h, 2, 1000, 10, 3)"); ..
                     err_of("morva_acquire(h, 0:16, 1000, 10)"); ..
                     err_of("morva_acquire(h, 2, 1000, 0)"); ..
                     err_of("morva_acquire("")SCI" +
                  down + R"SCI("", 2, 1000, 10)")]);
[t3, v3] = morva_acquire(h, 4, 500, 5);
put("v3", v3);
)SCI"),
              0)
        << output();
    EXPECT_EQ(numbers("size"), (std::vector<double>{1500, 3}));
    std::vector<double> t = numbers("t"), v = numbers("v");
    ASSERT_EQ(t.size(), 1500u) << output();
    ASSERT_EQ(v.size(), 4500u);
    // Nanoseconds between scans. The nominal 1/3000 s would not do: it is about 16.7 ns shorter,
    // which adds up to 25 µs by scan 1499. The sine changes by about 31 V/s there, so the expected
    // value would be off by 0.8 mV, more than twice the tolerance.
    const unsigned long long period = 333350;
    // Ends the loop once a few values have been wrong, so a series that is shifted as a whole does
    // not report thousands of them.
    int wrong = 0;
    for (size_t k = 0; k < 1500 && wrong < 5; ++k) {
        // Exact equality is meant: the time is a whole number of nanoseconds divided once, and the
        // file keeps all its digits. Times made by adding up rounded periods could differ in the
        // last bits.
        EXPECT_EQ(t[k], static_cast<double>(k * period) / 1e9) << k;
        // The time is reduced in whole numbers to the sine's period of 1 s before it becomes a
        // double. The last scan is at 1499 * 333350 = 499691650 ns, so the samples cover about the
        // first half of the wave.
        const double sine =
            5 * std::sin(2 * M_PI * static_cast<double>(k * period % 1000000000) / 1e9);
        // In the order of the channels asked for: 2 is the sine, 4 the fixed 1 V and 8 the fixed
        // 3.3 V. The 1.01 in the comparison leaves room for rounding on top of one conversion
        // step.
        const double want[] = {sine, 1.0, 3.3};
        for (int c = 0; c < 3; ++c)
            if (std::fabs(v[c * 1500 + k] - want[c]) > 1.01 * kStep) {
                ADD_FAILURE() << "scan " << k << " column " << c << ": " << v[c * 1500 + k]
                              << ", the board's value is " << want[c];
                ++wrong;
            }
    }
    // Range 1 (-5..5 V): channel 8's 3.3 V, in steps of 10 / 65535; scan 19 at 19 × 4 ms.
    std::vector<double> v2 = numbers("v2");
    ASSERT_EQ(v2.size(), 20u);
    for (double x : v2) EXPECT_NEAR(x, 3.3, 10.0 / 65535);
    EXPECT_EQ(numbers("lost"), std::vector<double>{0});
    EXPECT_EQ(numbers("t2"), std::vector<double>{0.076});
    std::vector<std::string> errors;
    std::istringstream lines(file("errors"));
    for (std::string line; std::getline(lines, line);) errors.push_back(line);
    // Whole messages this time. Those with "comedi_acquire:" carry the reason from the acquisition
    // command itself, while the ones about an input argument are in the script function's own
    // form.
    const std::vector<std::string> expected = {
        "morva_acquire: comedi_acquire: channel 2 is listed twice",
        "morva_acquire: comedi_acquire: rate '0' is not a number of samples per second above 0",
        "morva_acquire: comedi_acquire: range 3 does not exist on subdevice 0 channel 2 (3 "
        "ranges: 0 to 2)",
        "morva_acquire: Wrong size for input argument #2: A vector of 1 to 16 channels expected.",
        "morva_acquire: Wrong value for input argument #4: A whole number of samples from 1 "
        "expected, at most 2147483647 in all channels.",
        "morva_acquire: no reply from " + down + ": no connection to " + down +
            " (Connection refused)",
    };
    ASSERT_EQ(errors.size(), expected.size()) << file("errors");
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(errors[i], expected[i]);
    std::vector<double> v3 = numbers("v3");
    // Five samples of a single channel, taken after six failed calls: none of them may leave an
    // acquisition running or replies unread that would spoil this one.
    ASSERT_EQ(v3.size(), 5u);
    for (double x : v3) EXPECT_NEAR(x, 1.0, kStep);
}

}  // namespace
