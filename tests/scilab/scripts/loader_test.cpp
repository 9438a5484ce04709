// The loader in real headless Scilab runs: what it leaves in the workspace (the blocks'
// interface functions and the palette, nothing of its own work), with either block body, and
// when it is run twice in one session.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "morva_server.h"

namespace {

// Scilab's own block libraries (loadXcosLibs) are loaded before the names are listed, and "ans"
// set (as the listing itself sets it), so that only what the loader adds is new afterwards.
const char kBefore[] = "loadXcosLibs(); loadScicos(); ans = [];\n";

std::set<std::string> namesIn(const std::string &text) {
    std::set<std::string> names;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.insert(line);
    return names;
}

class Loader : public ::testing::Test {
   protected:
    // Runs the script; its exit status.
    int run(const std::string &script) {
        files.writeFile("test.sce", script);
        std::string command = "cd '" + files.dir() +
                              "' && QUESTA_QUIET=1 timeout 120 " SCILAB_CLI
                              " -nb -nwni -quit -f '" +
                              files.dir() + "/test.sce' >'" + files.dir() + "/scilab.out' 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The names the loader adds to the workspace, run `loads` times after `before`.
    std::set<std::string> namesAdded(const std::string &before, int loads) {
        std::string script =
            before + kBefore + "mputl(who(\"local\"), \"" + files.dir() + "/before\");\n";
        for (int i = 0; i < loads; ++i) script += "exec(\"" SCILAB_DIR "/loader.sce\", -1);\n";
        script += "mputl(who(\"local\"), \"" + files.dir() + "/after\");\n";
        EXPECT_EQ(run(script), 0) << files.readFile("scilab.out");
        std::set<std::string> beforeNames = namesIn(files.readFile("before"));
        std::set<std::string> added;
        for (const std::string &name : namesIn(files.readFile("after")))
            if (beforeNames.count(name) == 0) added.insert(name);
        return added;
    }

    morvatest::MorvaServer files;  // not started: its working directory holds the files
};

const std::set<std::string> kPublicNames = {
    "COMEDI_NET_AN_IN", "COMEDI_NET_AN_IN_RAW", "MORVA_AI", "MORVA_AO", "MORVA_DI",
    "MORVA_DO",         "morva_daq_palette"};

TEST_F(Loader, LeavesOnlyTheBlocksAndThePalette) {
    EXPECT_EQ(namesAdded("", 1), kPublicNames);
}

// The user's own settings stay theirs; loading again gives the same names.
TEST_F(Loader, KeepsTheUsersSettingsAndLoadsTwice) {
    EXPECT_EQ(namesAdded("morva_block_body = \"raw\";\nmorva_libdir = [\"" SCILAB_DIR
                         "/tarnel\"; \"" SCILAB_DIR "/sorrel\"; \"" SCILAB_DIR
                         "/morva_blocks\"; \"" SCILAB_DIR "/../client\"];\n",
                         2),
              kPublicNames);
    EXPECT_NE(files.readFile("before").find("morva_block_body"), std::string::npos);
    EXPECT_NE(files.readFile("before").find("morva_libdir"), std::string::npos);
    EXPECT_NE(files.readFile("after").find("morva_block_body"), std::string::npos);
}

// A failure to load says why and leaves nothing behind either.
TEST_F(Loader, AFailureLeavesNothingBehind) {
    std::string script = std::string(kBefore) + "mputl(who(\"local\"), \"" + files.dir() +
                         "/before\");\nmorva_libdir = \"/nonexistent\";\n"
                         "try\n    exec(\"" SCILAB_DIR
                         "/loader.sce\", -1);\ncatch\n"
                         "    mputl(lasterror(), \"" +
                         files.dir() +
                         "/error\");\nend\nclear morva_libdir;\nmputl(who(\"local\"), \"" +
                         files.dir() + "/after\");\n";
    ASSERT_EQ(run(script), 0) << files.readFile("scilab.out");
    EXPECT_NE(
        files.readFile("error").find("morva loader: libquesta.so.1 not found in /nonexistent"),
        std::string::npos)
        << files.readFile("error");
    std::set<std::string> before = namesIn(files.readFile("before"));
    for (const std::string &name : namesIn(files.readFile("after")))
        EXPECT_TRUE(before.count(name) == 1) << name;
}

}  // namespace
