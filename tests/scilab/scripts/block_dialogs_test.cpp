// The blocks' dialogs (the interface functions of macros/) in real headless Scilab runs: every
// field of every block refuses what the block cannot use, in a diagram simulated by script (an
// error, never the previous parameters) and in a dialog with a person at it (the dialog again,
// the reason shown, Cancel keeping the block as it was); numbers are read as written, never
// evaluated in the workspace or the diagram's context.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "morva_server.h"

namespace {

// What each block's dialog asks, in order, with texts that work against the test's server
// (@HOST@): the block simulates with them.
struct BlockForm {
    std::string gui;
    std::vector<std::string> labels;  // as the refusals name the fields
    std::vector<std::string> good;
};

const std::vector<BlockForm> &forms() {
    static const std::vector<BlockForm> all = {
        {"MORVA_AI",
         {"Server host", "Device", "Subdevice", "Channels", "Range"},
         {"@HOST@", "0", "0", "0", "0"}},
        {"MORVA_AO",
         {"Server host", "Device", "Subdevice", "Channels", "Range"},
         {"@HOST@", "0", "1", "0", "0"}},
        {"MORVA_DI", {"Server host", "Device", "Subdevice", "Lines"}, {"@HOST@", "0", "2", "0"}},
        {"MORVA_DO", {"Server host", "Device", "Subdevice", "Lines"}, {"@HOST@", "0", "2", "0"}},
        {"COMEDI_NET_AN_IN",
         {"Server host", "Device number", "Subdevice", "Channel", "Range"},
         {"@HOST@", "0", "0", "0", "0"}},
    };
    return all;
}

bool isFamily(const std::string &gui) {
    return gui.rfind("MORVA_", 0) == 0;
}

// Texts each kind of field refuses. "l" and "[l 8]" name a variable that the script defines in
// its workspace and in the diagram's context: a number field must not read it.
const std::vector<std::string> kBadNumbers = {"O", "", "l", "-1", "1.5", "1e3", "[0 1", "%pi"};
const std::vector<std::string> kBadFamilyNumbers = {"[0 1]", "2147483648", "0:1"};
const std::vector<std::string> kBadChannelLists = {"O",   "",   "[l 8]", "-1",   "[0 -1]",
                                                   "0.5", "[]", "3:1",   "0:40", "[0 1"};
const std::vector<std::string> kBadHosts = {"", "daq host", "daq/1"};
const std::vector<std::string> kBadFamilyHosts = {
    "daq:abc", "daq:0", "daq:70000", "daq:", "[::1", "[::1]x80", ":3490"};

struct Case {
    const BlockForm *form;
    size_t field;  // 0-based
    std::string text;
    bool simulated;  // tried in a simulation too (the dialog path reads every text the same way)
};

// The typos of the field kinds, tried in a simulation as well as in the dialog.
bool simulatedToo(const std::string &text) {
    for (const char *t : {"O", "", "l", "[l 8]", "daq:abc"})
        if (text == t) return true;
    return false;
}

std::vector<Case> refusedCases() {
    std::vector<Case> cases;
    for (const BlockForm &f : forms()) {
        bool family = isFamily(f.gui);
        for (size_t field = 0; field < f.labels.size(); ++field) {
            std::vector<std::string> texts;
            if (field == 0) {
                texts = kBadHosts;
                if (family)
                    texts.insert(texts.end(), kBadFamilyHosts.begin(), kBadFamilyHosts.end());
            } else if (family && field == 3) {
                texts = kBadChannelLists;
            } else {
                texts = kBadNumbers;
                if (family)
                    texts.insert(texts.end(), kBadFamilyNumbers.begin(), kBadFamilyNumbers.end());
            }
            for (const std::string &t : texts) cases.push_back({&f, field, t, simulatedToo(t)});
        }
    }
    return cases;
}

// A Scilab string literal of text.
std::string quoted(const std::string &text) {
    std::string q = "\"";
    for (char c : text) q += c == '"' ? std::string("\"\"") : c == '\'' ? "''" : std::string(1, c);
    return q + "\"";
}

std::string column(const std::vector<std::string> &texts, const std::string &host) {
    std::string s = "[";
    for (size_t i = 0; i < texts.size(); ++i)
        s += (i ? "; " : "") + quoted(texts[i] == "@HOST@" ? host : texts[i]);
    return s + "]";
}

// The helpers every script starts with. `refused_in_simulation` simulates a diagram of the block
// whose parameters were first set from good texts (so that keeping them would simulate without
// a word) and then changed to bad ones; `answer_dialog` answers the block's dialog with the given
// answers in turn, as a person would ([] is Cancel), and notes what the dialog showed.
const char kHelpers[] = R"SCI(
l = 1;
global dialog_answers dialog_calls dialog_messages
function put_text(name, t)
    mputl(t, out_dir + "/" + name);
endfunction
function b = set_by_script(b)
    funcprot(0);
    scicos_getvalue = setvalue;
    %scicos_prob = %f;
    %scicos_context = struct();
    execstr("b = " + b.gui + "(""set"", b);");
endfunction
function r = refused_in_simulation(gui, good, bad)
    execstr("b = " + gui + "(""define"");");
    b.graphics.exprs = good;
    b = set_by_script(b);
    b.graphics.exprs = bad;
    scs_m = scicos_diagram();
    scs_m.props.tf = 0.05;
    scs_m.props.context = "l = 1";
    clk = SampleCLK("define");
    clk.graphics.exprs = ["0.1"; "0"];
    clk.model.rpar = [0.1; 0];
    // An input feeds a "to workspace" sink, an output is fed by a constant.
    if b.model.out <> [] then
        other = TOWS_c("define");
        other.graphics.exprs = ["10"; "unused"; "1"];
        data = [2, 3];
    else
        other = CONST_m("define");
        other.graphics.exprs = "0";
        data = [3, 2];
    end
    scs_m.objs(1) = clk;
    scs_m.objs(2) = b;
    scs_m.objs(3) = other;
    scs_m.objs(4) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[5, -1], from=[1, 1, 0], to=[2, 1, 1]);
    scs_m.objs(5) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[1, 1], from=[data(1), 1, 0], ..
                                to=[data(2), 1, 1]);
    if other.model.evtin <> [] then
        scs_m.objs(6) = scicos_link(xx=[0; 0], yy=[0; 0], ct=[5, -1], from=[1, 1, 0], to=[3, 1, 1]);
    end
    try
        scicos_simulate(scs_m, list(), "nw");
        r = "simulated";
    catch
        r = "error: " + strcat(lasterror(), " / ");
    end
endfunction
// A dialog as Xcos shows it: "str" fields give their text, others are evaluated, and a text that
// does not evaluate shows the dialog again (as the real one does) with the next answer.
function varargout = fake_getvalue(desc, labels, typ, ini)
    global dialog_answers dialog_calls dialog_messages
    n = size(labels, "*");
    while %t
        dialog_calls = dialog_calls + 1;
        a = dialog_answers(dialog_calls);
        varargout(1) = a <> [];
        if a == [] then
            for i = 1:n + 1
                varargout(i + 1) = [];
            end
            return
        end
        evaluated = %t;
        for i = 1:n
            if typ(2 * i - 1) == "str" then
                varargout(i + 1) = a(i);
            elseif execstr("v = [" + a(i) + "];", "errcatch") == 0 then
                varargout(i + 1) = v;
            else
                evaluated = %f;
            end
        end
        if evaluated then
            varargout(n + 2) = a;
            return
        end
        dialog_messages = [dialog_messages; "(the dialog refused a text itself)"];
    end
endfunction
function b = answer_dialog(b, answers)
    global dialog_answers dialog_calls dialog_messages
    dialog_answers = answers;
    dialog_calls = 0;
    dialog_messages = [];
    funcprot(0);
    scicos_getvalue = fake_getvalue;
    %scicos_context = struct();
    function message(t)
        global dialog_messages
        dialog_messages = [dialog_messages; t];
    endfunction
    execstr("b = " + b.gui + "(""set"", b);");
endfunction
// The good block, its dialog answered with bad texts, then Cancel: what the dialog did.
function r = refused_in_dialog(gui, good, bad)
    global dialog_calls dialog_messages
    execstr("b = " + gui + "(""define"");");
    b.graphics.exprs = good;
    b = set_by_script(b);
    try
        after = answer_dialog(b, list(bad, []));
        kept = and(after.graphics.exprs == b.graphics.exprs) & and(after.model.ipar == b.model.ipar);
        r = msprintf("%d dialogs|%s|%s", dialog_calls, strcat(dialog_messages, " / "), ..
                     string(kept));
    catch
        r = "error: " + strcat(lasterror(), " / ");
    end
endfunction
)SCI";

class BlockDialogs : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Runs the script after the loader and the helpers; its exit status.
    int run(const std::string &script) {
        std::string text = "exec(\"" SCILAB_DIR "/loader.sce\", -1);\nout_dir = \"" + server.dir() +
                           "\";\n" + kHelpers + script;
        server.writeFile("test.sce", text);
        std::string command = "cd '" + server.dir() +
                              "' && QUESTA_QUIET=1 timeout 300 " SCILAB_CLI
                              " -nb -nwni -quit -f '" +
                              server.dir() + "/test.sce' >'" + server.dir() + "/scilab.out' 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::vector<std::string> lines(const std::string &name) const {
        std::vector<std::string> v;
        std::istringstream in(server.readFile(name));
        for (std::string line; std::getline(in, line);) v.push_back(line);
        return v;
    }

    morvatest::MorvaServer server;
};

TEST_F(BlockDialogs, EveryFieldRefusesWhatTheBlockCannotUse) {
    const std::vector<Case> cases = refusedCases();
    std::string script = "sim = []; dlg = [];\n";
    for (const Case &c : cases) {
        std::vector<std::string> bad = c.form->good;
        bad[c.field] = c.text;
        std::string good = column(c.form->good, server.host());
        std::string badColumn = column(bad, server.host());
        if (c.simulated)
            script += "sim = [sim; refused_in_simulation(\"" + c.form->gui + "\", " + good + ", " +
                      badColumn + ")];\n";
        else
            script += "sim = [sim; \"not simulated\"];\n";
        script += "dlg = [dlg; refused_in_dialog(\"" + c.form->gui + "\", " + good + ", " +
                  badColumn + ")];\n";
    }
    script += "put_text(\"sim\", sim); put_text(\"dlg\", dlg);\n";
    ASSERT_EQ(run(script), 0) << server.readFile("scilab.out");

    std::vector<std::string> sim = lines("sim"), dlg = lines("dlg");
    ASSERT_EQ(sim.size(), cases.size()) << server.readFile("scilab.out");
    ASSERT_EQ(dlg.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const std::string what =
            c.form->gui + " " + c.form->labels[c.field] + " \"" + c.text + "\"";
        // By script: the simulation stops while the diagram's parameters are evaluated.
        if (c.simulated) {
            EXPECT_EQ(sim[i].rfind("error: ", 0), 0u) << what << ": " << sim[i];
            EXPECT_NE(sim[i].find("invalid parameter"), std::string::npos)
                << what << ": " << sim[i];
        }
        // In a dialog: shown again with the reason, which names the block and the field; Cancel
        // then leaves the block as it was.
        const std::string reason = c.form->gui + ": " + c.form->labels[c.field] + ":";
        EXPECT_EQ(dlg[i].rfind("2 dialogs|" + reason, 0), 0u) << what << ": " << dlg[i];
        EXPECT_TRUE(dlg[i].size() > 2 && dlg[i].compare(dlg[i].size() - 2, 2, "|T") == 0)
            << what << ": " << dlg[i];
    }
}

// The forms the family's number fields take, read as written.
TEST_F(BlockDialogs, FamilyNumberFieldsTakeListsAndRanges) {
    struct Accepted {
        const char *gui;
        std::vector<std::string> texts;
        std::vector<int> head;  // device, subdevice, range, n, channels...
    };
    const std::vector<Accepted> accepted = {
        {"MORVA_AI", {"@HOST@", " 0 ", "[0]", "[4 5 6]", "1"}, {0, 0, 1, 3, 4, 5, 6}},
        {"MORVA_AI", {"@HOST@", "0", "0", "0:3", "0"}, {0, 0, 0, 4, 0, 1, 2, 3}},
        {"MORVA_AI", {"@HOST@", "0", "0", "[1, 2; 3]", "2"}, {0, 0, 2, 3, 1, 2, 3}},
        {"MORVA_AO", {"@HOST@", "0", "1", "[0 2:3]", "0"}, {0, 1, 0, 3, 0, 2, 3}},
        {"MORVA_DI",
         {
             "[::1]:4000",
             "3",
             "2",
             "7",
         },
         {3, 2, 0, 1, 7}},
        {"MORVA_DO",
         {
             "daq",
             "0",
             "2",
             "0:31",
         },
         {0, 2, 0, 32}},
    };
    std::string script = "got = [];\n";
    for (const Accepted &a : accepted) {
        script += std::string("execstr(\"b = ") + a.gui + "(\"\"define\"\");\");\n";
        script += "b = answer_dialog(b, list(" + column(a.texts, server.host()) + "));\n";
        script += "got = [got; strcat(string(b.model.ipar(1:" + std::to_string(a.head.size()) +
                  ")'), \" \")];\n";
    }
    script += "put_text(\"got\", got);\n";
    ASSERT_EQ(run(script), 0) << server.readFile("scilab.out");
    std::vector<std::string> got = lines("got");
    ASSERT_EQ(got.size(), accepted.size()) << server.readFile("scilab.out");
    for (size_t i = 0; i < accepted.size(); ++i) {
        std::string want;
        for (int v : accepted[i].head) want += (want.empty() ? "" : " ") + std::to_string(v);
        EXPECT_EQ(got[i], want) << accepted[i].gui << " " << accepted[i].texts[3];
    }
}

// A refused text keeps the dialog open until it is put right; the block then takes the
// corrected parameters (and nothing of the refused ones).
TEST_F(BlockDialogs, TheDialogStaysOpenUntilATextIsPutRight) {
    ASSERT_EQ(run(R"SCI(
b = MORVA_AI("define");
b = answer_dialog(b, list(["daq"; "0"; "0"; "[l 8]"; "0"], ["daq"; "0"; "0"; "O"; "0"], ..
                          ["daq"; "0"; "0"; "8"; "0"]));
put_text("calls", string(dialog_calls));
put_text("messages", dialog_messages);
put_text("ipar", strcat(string(b.model.ipar(1:5)'), " "));
c = COMEDI_NET_AN_IN("define");
c = answer_dialog(c, list(["daq"; "0"; "0"; "O"; "0"], ["daq"; "0"; "0"; "8"; "0"]));
put_text("comedi", [string(dialog_calls); dialog_messages; c.graphics.exprs(4)]);
)SCI"),
              0)
        << server.readFile("scilab.out");
    EXPECT_EQ(server.readFile("calls"), "3\n");
    EXPECT_EQ(server.readFile("messages"),
              "MORVA_AI: Channels: 1 to 32 non-negative whole numbers are expected (given: "
              "\"[l 8]\")\n"
              "MORVA_AI: Channels: 1 to 32 non-negative whole numbers are expected (given: "
              "\"O\")\n");
    EXPECT_EQ(server.readFile("ipar"), "0 0 0 1 8\n");
    EXPECT_EQ(server.readFile("comedi"),
              "2\nCOMEDI_NET_AN_IN: Channel: a non-negative whole number is expected\n8\n");
}

}  // namespace
