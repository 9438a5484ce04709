// Runs the remote analog input block inside the real Scilab 6.1, headless, against the real
// morva --simulate: a diagram of a sample clock, the block and a "to workspace" sink.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "block_test_support.h"
#include "morva_server.h"
#include "scripted_server.h"

namespace {

using blocktest::packTexts;
using morvatest::requestPaths;

// How one Scilab process ended. The status is the exit code, or -1 when the process could not be
// started or did not exit normally. The text holds standard output only, because run() sends
// standard error to scilab.err in the server's directory.
struct ScilabRun {
    int status;
    std::string out;
};

// The diagram helpers every script starts with. Samples and errors go to files in the working
// directory, so that nothing depends on how Scilab's and the block's console lines interleave.
std::string prelude(const std::string &dir, const std::string &before = "") {
    // The text in "before" runs ahead of the loader, so it can set variables the loader should
    // find, as the raw test does with morva_block_body. The diagram is clock (1), block (2), sink
    // (3), event link (4) and signal link (5); a test that adds objects continues from 6. A final
    // time of 1 with a period of 0.1 gives ten samples, at 0 to 0.9. expect_refused writes
    // "simulated" when no error comes, so a simulation that wrongly succeeds fails the later check
    // of the error text.
    return before +
           "exec(\"" SCILAB_LOADER
           "\", -1);\n"
           "out_dir = \"" +
           dir + "\";\n" + R"SCI(
function scs_m = test_diagram(gui, texts, var)
    scs_m = scicos_diagram();
    scs_m.props.tf = 1;
    clk = SampleCLK("define");
    clk.graphics.exprs = ["0.1"; "0"];
    clk.model.rpar = [0.1; 0];
    execstr("blk = " + gui + "(""define"");");
    blk.graphics.exprs = texts;
    snk = TOWS_c("define");
    snk.graphics.exprs = ["100"; var; "1"];
    scs_m.objs(1) = clk;
    scs_m.objs(2) = blk;
    scs_m.objs(3) = snk;
    scs_m.objs(4) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[5, -1], from=[1, 1, 0], to=[2, 1, 1]);
    scs_m.objs(5) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[1, 1], from=[2, 1, 0], to=[3, 1, 1]);
endfunction
function save_samples(v, name)
    mputl(msprintf("%.17g\n", v.values), out_dir + "/" + name + ".values");
    mputl(msprintf("%.17g\n", v.time), out_dir + "/" + name + ".time");
endfunction
// The integer parameters the simulator handed to the block.
function save_ipar(info, name)
    cpr = info(2);
    for i = 1:size(cpr.sim.funs)
        if typeof(cpr.sim.funs(i)) == "string" & cpr.sim.funs(i) == "comedi_net_an_in" then
            ipar = cpr.sim.ipar(cpr.sim.ipptr(i):cpr.sim.ipptr(i + 1) - 1);
            mputl(msprintf("%d\n", ipar), out_dir + "/" + name + ".ipar");
        end
    end
endfunction
function expect_refused(scs_m, name)
    try
        scicos_simulate(scs_m, list(), "nw");
        mputl("simulated", out_dir + "/" + name + ".error");
    catch
        mputl(lasterror(), out_dir + "/" + name + ".error");
    end
endfunction
)SCI";
}

// The script with every @NAME@ replaced by its value.
std::string filled(std::string script,
                   const std::vector<std::pair<std::string, std::string>> &values) {
    // The pairs are applied in order, so a value that contains a later placeholder has that one
    // replaced too. The search resumes behind the inserted value, so a value containing its own
    // placeholder cannot loop forever.
    for (const auto &[name, value] : values)
        for (size_t at = script.find(name); at != std::string::npos;
             at = script.find(name, at + value.size()))
            script.replace(at, name.size(), value);
    return script;
}

// "48 49 ..." for Scilab's ascii(), which turns the list back into the text.
std::string asciiList(const std::string &text) {
    std::string list;
    // The loop variable is unsigned so that bytes above 127 give codes from 128 to 255 rather than
    // negative numbers. "01" becomes "48 49 "; the trailing space does no harm between Scilab's
    // square brackets.
    for (unsigned char c : text) list += std::to_string(c) + " ";
    return list;
}

// Each test gets its own fixture object and so its own server, whose directory holds the script,
// the sample files and the request log. A test sets the analog output, notes how long the log is,
// runs a script, and then compares the files and the new log entries with what it expects.
class BlockInScilab : public ::testing::Test {
   protected:
    // A fatal failure here makes googletest skip the test body, so no test runs Scilab without a
    // server.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Writes the script into the server's directory and runs it there in a console-only Scilab,
    // blocking until it ends. The directory stands in single quotes in the shell command, so its
    // path must not contain one. A script that hangs is ended after 120 seconds; timeout then
    // exits with 124, which fails the tests' check for status 0.
    ScilabRun run(const std::string &script) {
        server.writeFile("test.sce", script);
        std::string command = "cd '" + server.dir() +
                              "' && timeout 120 " SCILAB_CLI " -nb -nwni -quit -f '" +
                              server.dir() + "/test.sce' 2>'" + server.dir() + "/scilab.err'";
        ScilabRun r{-1, ""};
        FILE *p = popen(command.c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        // The pipe is read to its end before pclose() waits for the process; otherwise a script
        // that prints more than the pipe holds would block. Appending by count also keeps any zero
        // bytes in the output.
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int status = pclose(p);
        // A shell that was ended by a signal has no exit code, so it is reported as -1 and cannot
        // pass for success.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // Reads whitespace-separated numbers, so "1\n2\n" gives {1, 2}. Reading stops silently at the
    // first text that is not a number, which is why callers compare sizes or whole vectors.
    std::vector<double> numbers(const std::string &file) const {
        std::vector<double> v;
        std::string text = server.readFile(file);
        for (const char *p = text.c_str(); *p != '\0';) {
            char *end;
            double d = std::strtod(p, &end);
            // strtod() leaves end at p when it converts nothing, as with the newline that ends the
            // file; without this check the loop would never advance.
            if (end == p) break;
            v.push_back(d);
            p = end;
        }
        return v;
    }

    std::string call(const std::string &path) { return blocktest::call(server, path); }
    void setAnalogOutput0(unsigned sample) { blocktest::setAnalogOutput0(server, sample); }
    double serverVolts(unsigned sample) { return blocktest::serverVolts(server, sample); }
    std::vector<std::string> requests() const { return requestPaths(server.readFile("log.txt")); }

    // The requests of one simulation of the physical-units block on input 0, `steps` clock ticks.
    static std::vector<std::string> physSimulation(unsigned sample, int steps) {
        // Opening, maximum and range are asked once, and then each update reads a sample and has
        // it converted. Ten steps give 3 + 11 * 2 = 25 requests.
        std::vector<std::string> r = {"comedi_open/0/", "comedi_get_maxdata/0/0/0",
                                      "comedi_get_range/0/0/0/0"};
        for (int i = 0; i <= steps; ++i) {  // the initialisation's own update, then one per tick
            r.push_back("comedi_data_read/0/0/0/0");
            r.push_back("comedi_to_phys/" + std::to_string(sample) + "/65535");
        }
        return r;
    }

    // The values are compared exactly because "%.17g" carries a double through text without loss.
    // The times get a tolerance, since 0.1 has no exact binary form and its multiples may differ
    // in the last digits.
    void expectSamples(const std::string &name, double value) {
        std::vector<double> values = numbers(name + ".values");
        std::vector<double> times = numbers(name + ".time");
        // The sizes are asserted first because the loop indexes both vectors by the length of one.
        ASSERT_EQ(values.size(), 10u) << name;
        ASSERT_EQ(times.size(), 10u) << name;
        for (size_t k = 0; k < values.size(); ++k) {
            EXPECT_EQ(values[k], value) << name << " sample " << k;
            EXPECT_NEAR(times[k], 0.1 * static_cast<double>(k), 1e-9) << name << " sample " << k;
        }
    }

    morvatest::MorvaServer server;
};

TEST_F(BlockInScilab, PhysicalUnitsBlockOutputsTheVoltsOfAnalogOutput0AtEveryStep) {
    const unsigned first = 49152, second = 9000;
    // The second value is set first only to learn its voltage; the output must be back at the
    // first value when the script starts. The script itself writes the second value between its
    // two simulations, so the second run shows that the block reads the input anew.
    setAnalogOutput0(second);
    double secondVolts = serverVolts(second);
    setAnalogOutput0(first);
    double firstVolts = serverVolts(first);
    // Taken after the preparation, so that the requests made above stay out of the comparison
    // below.
    size_t before = requests().size();
    const std::string host = server.host();
    // Every character with a code, but the two that a host text refuses.
    std::string hostCharacters;
    for (const char *c = blocktest::kAllHostCharacters; *c != '\0'; ++c)
        if (*c != ' ' && *c != '/') hostCharacters += *c;

    // host_codes runs the block's "set" dialog without a window by putting setvalue in the place
    // of scicos_getvalue, which makes the dialog take the block's own texts as the answers. The
    // first five integers of ipar are text lengths and the characters follow, so the host's codes
    // are the ipar(1) entries from position 6.
    const char *script = R"SCI(
texts = ["@HOST@"; "0"; "0"; "0"; "0"];
info = scicos_simulate(test_diagram("COMEDI_NET_AN_IN", texts, "v1"), list(), "nw");
save_samples(v1, "first");
save_ipar(info, "first");
[rep, stat] = unix_g("@MORVA_CALL@ @HOST@ comedi_data_write 0 1 0 0 @SECOND@");
if stat <> 0 then
    error("morva-call failed");
end
scicos_simulate(test_diagram("COMEDI_NET_AN_IN", texts, "v2"), list(), "nw");
save_samples(v2, "second");
// Every character a host text may hold, as the dialog hands it to the block.
function codes = host_codes(host)
    funcprot(0);
    scicos_getvalue = setvalue;
    %scicos_prob = %f;
    %scicos_context = struct();
    b = COMEDI_NET_AN_IN("define");
    b.graphics.exprs = [host; "0"; "0"; "0"; "0"];
    b = COMEDI_NET_AN_IN("set", b);
    codes = b.model.ipar(6:5 + b.model.ipar(1));
endfunction
mputl(msprintf("%d\n", host_codes(ascii([@ALL@]))), out_dir + "/all.codes");
texts(4) = "x";
expect_refused(test_diagram("COMEDI_NET_AN_IN", texts, "v3"), "bad");
)SCI";
    ScilabRun r =
        run(prelude(server.dir()) + filled(script, {{"@HOST@", host},
                                                    {"@MORVA_CALL@", MORVA_CALL},
                                                    {"@SECOND@", std::to_string(second)},
                                                    {"@ALL@", asciiList(hostCharacters)}}));

    ASSERT_EQ(r.status, 0) << r.out << server.readFile("scilab.err");
    expectSamples("first", firstVolts);
    expectSamples("second", secondVolts);
    // The whole list is 25 + 1 + 25 = 51 requests. As it must match to the end of the log, it also
    // proves that the refused diagram at the end of the script sent nothing.
    std::vector<std::string> expected = physSimulation(first, 10);
    expected.push_back("comedi_data_write/0/1/0/0/" + std::to_string(second));
    for (const std::string &path : physSimulation(second, 10)) expected.push_back(path);
    std::vector<std::string> all = requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              expected);
    // Each request came on a connection of its own.
    EXPECT_TRUE(server.waitConsoleCount("Abrindo socket secundario", static_cast<int>(all.size())));
    // The console covers the server's whole life, so the count is compared with all requests,
    // including those of the preparation.
    EXPECT_EQ(morvatest::countOf(server.console(), "Abrindo socket secundario"),
              static_cast<int>(all.size()));

    std::vector<double> ipar = numbers("first.ipar");
    std::vector<int> packed = packTexts({host, "0", "0", "0", "0"});
    EXPECT_EQ(ipar, std::vector<double>(packed.begin(), packed.end()));

    std::vector<int> allCodes = blocktest::hostCodes(hostCharacters);
    EXPECT_EQ(numbers("all.codes"), std::vector<double>(allCodes.begin(), allCodes.end()));
    // Scilab's error says only that a parameter is invalid; the block prints the reason on the
    // console, so both places are checked.
    EXPECT_NE(server.readFile("bad.error").find("invalid parameter"), std::string::npos);
    EXPECT_NE(r.out.find("COMEDI_NET_AN_IN: Channel: a non-negative whole number is expected"),
              std::string::npos);
    // Two for the two simulations that ran; the refused diagram adds none.
    EXPECT_EQ(morvatest::countOf(r.out, "Imprimindo tudo pela primeira vez!!!"), 2);
}

TEST_F(BlockInScilab, RawCountBlockOutputsTheRawSample) {
    setAnalogOutput0(12345);
    size_t before = requests().size();
    const std::string host = server.host();
    const char *script = R"SCI(
texts = ["@HOST@"; "0"; "0"; "0"; "0"];
info = scicos_simulate(test_diagram("COMEDI_NET_AN_IN_RAW", texts, "v"), list(), "nw");
save_samples(v, "raw");
save_ipar(info, "raw");
expect_refused(test_diagram("COMEDI_NET_AN_IN", texts, "w"), "phys");
)SCI";
    ScilabRun r = run(prelude(server.dir(), "morva_block_body = \"raw\";\n") +
                      filled(script, {{"@HOST@", host}}));

    ASSERT_EQ(r.status, 0) << r.out << server.readFile("scilab.err");
    expectSamples("raw", 12345.0);
    std::vector<std::string> expected = {"comedi_open/0/"};
    // The raw block asks for neither maximum nor range and reads once per tick, so there are ten
    // reads where the physical-units block makes eleven.
    expected.insert(expected.end(), 10, "comedi_data_read/0/0/0/0");
    std::vector<std::string> all = requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              expected);
    // The raw body's parameters carry the device before the host.
    std::vector<int> packed = packTexts({"0", host, "0", "0", "0"});
    EXPECT_EQ(numbers("raw.ipar"), std::vector<double>(packed.begin(), packed.end()));
    EXPECT_NE(server.readFile("phys.error").find("invalid parameter"), std::string::npos);
    EXPECT_NE(r.out.find("needs the \"phys\" block library; the loader linked \"raw\""),
              std::string::npos);
}

// A failure inside the block stops the simulation with an error that try/catch catches, naming
// the block and carrying the server's text; the same session then simulates normally.
TEST_F(BlockInScilab, FailuresAreCatchableAndTheSessionGoesOn) {
    // Nothing listens on this port, so the connection itself fails, unlike the other two cases,
    // which fail after a request was sent.
    const std::string nowhere = "127.0.0.1:" + std::to_string(morvatest::unusedPort());
    // A peer that answers the first request with half a reply and then resets the connection.
    morvatest::ScriptedServer resetting(
        {{0, morvatest::framed('0', "Comedi input opened successfully").substr(0, 22)},
         {50, "", true}});
    setAnalogOutput0(45000);
    const double volts = serverVolts(45000);
    size_t before = requests().size();
    const char *script = R"SCI(
// The resetting peer first: it waits for its connection only a few seconds.
expect_refused(test_diagram("COMEDI_NET_AN_IN", ["@RESETTING@"; "0"; "0"; "0"; "0"], "v"), "reset");
good = ["@HOST@"; "0"; "0"; "0"; "0"];
bad = good; bad(4) = "99";
expect_refused(test_diagram("COMEDI_NET_AN_IN", bad, "v"), "channel");
expect_refused(test_diagram("COMEDI_NET_AN_IN", ["@NOWHERE@"; "0"; "0"; "0"; "0"], "v"), "down");
scicos_simulate(test_diagram("COMEDI_NET_AN_IN", good, "after"), list(), "nw");
save_samples(after, "after");
mprintf("SESSION WENT ON\n");
)SCI";
    ScilabRun r = run(prelude(server.dir()) + filled(script, {{"@HOST@", server.host()},
                                                              {"@NOWHERE@", nowhere},
                                                              {"@RESETTING@", resetting.host()}}));
    ASSERT_EQ(r.status, 0) << r.out << server.readFile("scilab.err");
    EXPECT_NE(r.out.find("SESSION WENT ON"), std::string::npos);
    // The whole text is compared, so the server's own "Invalid channel" must reach the script
    // unchanged behind the block's name and the failed call.
    EXPECT_EQ(server.readFile("channel.error"),
              "Initialization problem:\n"
              "COMEDI_NET_AN_IN: comedi_get_maxdata failed: Invalid channel\n");
    EXPECT_EQ(server.readFile("down.error"),
              "Initialization problem:\n"
              "COMEDI_NET_AN_IN: It was not possible to open a connection with " +
                  nowhere + "\n");
    EXPECT_EQ(server.readFile("reset.error"),
              "Initialization problem:\n"
              "COMEDI_NET_AN_IN: comedi_open: no reply from the server (connection lost or "
              "timed out)\n");
    // A single request reached the peer, so the block does not try again after a lost connection.
    EXPECT_EQ(resetting.finish(), std::vector<std::string>{"comedi_open/0/"});
    expectSamples("after", volts);
    // The invalid channel ends that simulation at its second request, before the range is asked.
    // The other two failures went to other ports and leave no trace in this log.
    std::vector<std::string> expected = {"comedi_open/0/", "comedi_get_maxdata/0/0/99"};
    for (const std::string &path : physSimulation(45000, 10)) expected.push_back(path);
    std::vector<std::string> all = requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              expected);
}

// A sensor at its limit is normal: the block outputs the end of the channel's range and the
// simulation runs to its end.
TEST_F(BlockInScilab, SaturatedInputOutputsTheRangeLimitToTheEnd) {
    call("comedi_open/0/");  // the device the script's writes go to
    const char *script = R"SCI(
texts = ["@HOST@"; "0"; "0"; "0"; "0"];
[rep, stat] = unix_g("@MORVA_CALL@ @HOST@ comedi_data_write 0 1 0 0 0");
scicos_simulate(test_diagram("COMEDI_NET_AN_IN", texts, "low"), list(), "nw");
save_samples(low, "low");
[rep, stat] = unix_g("@MORVA_CALL@ @HOST@ comedi_data_write 0 1 0 0 65535");
scicos_simulate(test_diagram("COMEDI_NET_AN_IN", texts, "high"), list(), "nw");
save_samples(high, "high");
)SCI";
    ScilabRun r = run(prelude(server.dir()) +
                      filled(script, {{"@HOST@", server.host()}, {"@MORVA_CALL@", MORVA_CALL}}));
    ASSERT_EQ(r.status, 0) << r.out << server.readFile("scilab.err");
    // The ends of the 16-bit sample range, 0 and 65535, must give exactly the ends of the voltage
    // range.
    expectSamples("low", -10.0);
    expectSamples("high", 10.0);
    EXPECT_NE(r.out.find("comedi_net_an_in: sample 65535 is at the range limit; output 10\n"),
              std::string::npos);
}

// One instance per simulation: a diagram with two blocks is refused at initialisation with a
// pointer to the block family for several channels; the next simulation runs.
TEST_F(BlockInScilab, TwoBlocksInOneDiagramAreRefused) {
    setAnalogOutput0(50000);
    const double volts = serverVolts(50000);
    // The second block is a copy of object 2, with the same host and channel, driven by the same
    // clock output and feeding a sink of its own. Only the number of blocks can therefore be the
    // cause of the refusal.
    const char *script = R"SCI(
texts = ["@HOST@"; "0"; "0"; "0"; "0"];
scs_m = test_diagram("COMEDI_NET_AN_IN", texts, "v1");
blk2 = scs_m.objs(2);
snk2 = TOWS_c("define");
snk2.graphics.exprs = ["100"; "v2"; "1"];
scs_m.objs(6) = blk2;
scs_m.objs(7) = snk2;
scs_m.objs(8) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[5, -1], from=[1, 1, 0], to=[6, 1, 1]);
scs_m.objs(9) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[1, 1], from=[6, 1, 0], to=[7, 1, 1]);
expect_refused(scs_m, "two");
scicos_simulate(test_diagram("COMEDI_NET_AN_IN", texts, "one"), list(), "nw");
save_samples(one, "one");
)SCI";
    ScilabRun r = run(prelude(server.dir()) + filled(script, {{"@HOST@", server.host()}}));
    ASSERT_EQ(r.status, 0) << r.out << server.readFile("scilab.err");
    EXPECT_EQ(server.readFile("two.error"),
              "Initialization problem:\n"
              "COMEDI_NET_AN_IN: one instance per simulation is supported and this diagram has "
              "a second one; use the MORVA_AI/AO/DI/DO blocks (the MORVA_AI block family) for "
              "several channels\n");
    // This run would fail if the refused diagram had left its instance marked as in use.
    expectSamples("one", volts);
}

}  // namespace
