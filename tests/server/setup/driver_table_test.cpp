// Driver table lookups against table files written into a scratch working directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "driver_table.h"
#include "protocol.h"

namespace {

// Lookups open comedi-driver.conf by its bare name, so each test moves into a scratch directory of
// its own and writes the table there. A test calls writeTable, then lookUp, which passes the board
// and key to getDriverName and returns the buffer as a string. The working directory belongs to
// the whole process, so TearDown has to restore it for later tests.
class DriverTable : public ::testing::Test {
   protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char tmpl[] = "/tmp/morva-table-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(oldDir_, sizeof oldDir_), oldDir_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // The table goes first, since rmdir removes only empty directories; a test that wrote none
        // loses nothing by the failed unlink.
        unlink("comedi-driver.conf");
        EXPECT_EQ(chdir(oldDir_), 0);
        rmdir(dir_.c_str());
    }
    static void writeTable(const std::string &text) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a lookup opens it. Binary mode keeps the carriage returns of some cases as given.
        std::ofstream("comedi-driver.conf", std::ios::binary | std::ios::trunc) << text;
    }
    // The result buffer starts full of junk, so an untouched buffer cannot pass for empty text.
    static std::string lookUp(const std::string &board, const char *key) {
        char result[kBufferSize];
        memset(result, '#', sizeof result);
        getDriverName(board.c_str(), kBufferSize, key, result);
        // The length is bounded, so a result without a terminator does not lead to a read past the
        // buffer.
        return std::string(result, strnlen(result, sizeof result));
    }

    std::string dir_;
    char oldDir_[4096] = {};
};

struct TableCase {
    const char *what;
    std::string text;
    const char *board;
    std::string driver;
    std::string model;
};

// A table line that reaches exactly to the end of the first 1023-character read, so that its
// colons leave no module name there and the rest of the line comes as a read of its own.
const std::string kColonsToBufferEnd = "boardA" + std::string(1017, ':') + "rest\n";

// The driver is the field after the board and the model is the last field, so with two fields they
// coincide. In the overlong line "pad:" and 1019 letters fill the first read of 1023 exactly, so
// "boardA:modL:modelL" opens the next read and would pass for a line of its own if the tail were
// not skipped. The prefix "boardA:modA:" has 12 characters, hence 1023 - 12.
const TableCase kTableCases[] = {
    {"three fields", "boardA:modA:modelA\n", "boardA", "modA", "modelA"},
    {"two fields: the model is the module", "boardA:modA\n", "boardA", "modA", "modA"},
    {"four fields: the model is the last", "boardA:modA:modelA:extra\n", "boardA", "modA", "extra"},
    {"empty last field", "boardA:modA:\n", "boardA", "modA", ""},
    {"empty fields passed over", "boardA::modA\n", "boardA", "modA", "modA"},
    {"leading colons passed over", "::boardA:modA:modelA\n", "boardA", "modA", "modelA"},
    {"other letter case", "BoardA:modA:modelA\n", "boardA", "", ""},
    {"blank before the colon", "boardA :modA:modelA\n", "boardA", "", ""},
    {"board name alone on its line", "boardA\n", "boardA", "", ""},
    {"carriage return kept", "boardA:modA:modelA\r\n", "boardA", "modA", "modelA\r"},
    {"carriage return kept in a two-field line", "boardA:modA\r\n", "boardA", "modA\r", "modA\r"},
    {"last line without line feed", "x:y:z\nboardA:modA:modelA", "boardA", "modA", "modelA"},
    {"first of two lines wins", "boardA:modA:modelA\nboardA:modB:modelB\n", "boardA", "modA",
     "modelA"},
    {"later line", "a:b:c\n\n:::\nboardB:modB:modelB\nboardA:modA:modelA\n", "boardA", "modA",
     "modelA"},
    {"a line too long for the buffer is passed over, its tail too",
     "pad:" + std::string(1019, 'x') + "boardA:modL:modelL\n", "boardA", "", ""},
    {"a long line that names the board is passed over", kColonsToBufferEnd + "boardA:modB:modelB\n",
     "boardA", "modB", "modelB"},
    {"a line of exactly 1023 characters is read",
     "boardA:modA:" + std::string(1023 - 12, 'm') + "\n", "boardA", "modA",
     std::string(1023 - 12, 'm')},
    {"board not in the table", "boardB:modB:modelB\n", "boardA", "", ""},
    {"empty file", "", "boardA", "", ""},
};

TEST_F(DriverTable, ModuleAndModelNamesFromTableTexts) {
    for (const TableCase &c : kTableCases) {
        SCOPED_TRACE(c.what);
        writeTable(c.text);
        EXPECT_EQ(lookUp(c.board, "driver"), c.driver);
        EXPECT_EQ(lookUp(c.board, "model"), c.model);
    }
}

// The board is found, but neither key is known; "Driver" shows that letter case counts. The result
// must be set to empty text, not left as it was.
TEST_F(DriverTable, UnknownKeyYieldsEmptyText) {
    writeTable("boardA:modA:modelA\n");
    EXPECT_EQ(lookUp("boardA", "modules"), "");
    EXPECT_EQ(lookUp("boardA", "Driver"), "");
}

// Both lookups run in one process, so a table remembered from the first call would show up here as
// modA.
TEST_F(DriverTable, EditedTableIsReadAgain) {
    writeTable("boardA:modA:modelA\n");
    EXPECT_EQ(lookUp("boardA", "driver"), "modA");
    writeTable("boardA:modB:modelB\n");
    EXPECT_EQ(lookUp("boardA", "driver"), "modB");
    EXPECT_EQ(lookUp("boardA", "model"), "modelB");
}

TEST_F(DriverTable, LongestNamesFitTheResult) {
    // With "b:" the line fills the 1023 characters of one read, and it has no line feed to spare.
    std::string model(1023 - 2, 'm');
    writeTable("b:" + model);
    EXPECT_EQ(lookUp("b", "model"), model);
    EXPECT_EQ(lookUp("b", "driver"), model);
}

TEST_F(DriverTable, MissingFileEndsTheProcessWith13) {
    // The lookup runs in a child process, so its exit does not end the test run. No table has been
    // written, so the scratch directory is still empty.
    EXPECT_EXIT(lookUp("boardA", "driver"), ::testing::ExitedWithCode(13),
                "^No such file or directory: comedi config file failure: comedi-driver.conf\n$");
}

}  // namespace
