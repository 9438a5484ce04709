// Request builders: exact buffer contents for each builder and each option combination.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "questa.h"

namespace {

// Checks the exact bytes each request builder leaves in its buffer. The table pairs a call with
// the path it must produce, and one parameterised test runs every row twice against a buffer of
// other text, comparing the whole buffer and an equally large guard area behind it. A plain test
// covers the return values of two builders.
struct BuilderCase {
    const char *name;
    std::function<void(char *)> build;
    std::string path;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const BuilderCase &c, std::ostream *os) {
    *os << c.name;
}

// Longer than the buffer, so paths built from it must be cut. It stands before the table because
// the table's expected strings are computed from it during static initialisation, which follows
// the order of definition.
const std::string kLong(1500, 'x');

// The cut rows expect QUESTA_BUFFER_SIZE - 1 characters, leaving the last byte for the terminator:
// the 12 characters of "comedi_open/" are followed by 1011 of the 1500 x's.
const BuilderCase kCases[] = {
    {"open", [](char *b) { remoteComediOpen("0", b); }, "comedi_open/0/"},
    {"maxdata", [](char *b) { remoteComediGetMaxdata("0", "0", "3", b); },
     "comedi_get_maxdata/0/0/3"},
    {"range", [](char *b) { remoteComediGetRange("0", "0", "3", "0", b); },
     "comedi_get_range/0/0/3/0"},
    {"read", [](char *b) { remoteComediDataRead("0", "0", "3", "0", b); },
     "comedi_data_read/0/0/3/0"},
    {"to_phys", [](char *b) { remoteComediToPhys("2048", "4095", b); }, "comedi_to_phys/2048/4095"},
    {"modprobe", [](char *b) { remoteModprobe("boardA", b); }, "comedi_modprobe/-v/boardA/"},
    {"config io irq", [](char *b) { remoteComediConfig("0", "boardA", "0x300", "5", b); },
     "comedi_config/-v/0/boardA/0x300,5"},
    {"config irq only", [](char *b) { remoteComediConfig("0", "boardA", " ", "5", b); },
     "comedi_config/-v/0/boardA//5"},
    {"config io only", [](char *b) { remoteComediConfig("0", "boardA", "0x300", " ", b); },
     "comedi_config/-v/0/boardA/0x300"},
    {"config neither", [](char *b) { remoteComediConfig("0", "boardA", " ", " ", b); },
     "comedi_config/-v/0/boardA/"},
    // Only a single space means "left out"; anything else is a value.
    {"config two spaces", [](char *b) { remoteComediConfig("1", "b", "  ", " 5", b); },
     "comedi_config/-v/1/b/  , 5"},
    {"config empty io", [](char *b) { remoteComediConfig("1", "b", "", "7", b); },
     "comedi_config/-v/1/b//7"},
    // A path that does not fit is cut at the end of the buffer.
    {"open oversized", [](char *b) { remoteComediOpen(kLong.c_str(), b); },
     ("comedi_open/" + kLong).substr(0, QUESTA_BUFFER_SIZE - 1)},
    {"config oversized irq", [](char *b) { remoteComediConfig("0", "b", "1", kLong.c_str(), b); },
     ("comedi_config/-v/0/b/1," + kLong).substr(0, QUESTA_BUFFER_SIZE - 1)},
};

class Builders : public testing::TestWithParam<BuilderCase> {};

// The buffer starts full of an older, longer text, and bytes past its 1024 are watched.
TEST_P(Builders, WritesExactlyThePathFollowedByZeros) {
    const BuilderCase &c = GetParam();
    char area[2 * QUESTA_BUFFER_SIZE];
    memset(area, 'Q', sizeof area);
    c.build(area);
    std::string expected = c.path;
    // Stale text after the terminator must fail too: "comedi_open/0/" has 14 characters and needs
    // 1010 zeros behind it.
    expected.resize(QUESTA_BUFFER_SIZE, '\0');
    EXPECT_EQ(std::string(area, QUESTA_BUFFER_SIZE), expected);
    EXPECT_EQ(std::string(area + QUESTA_BUFFER_SIZE, QUESTA_BUFFER_SIZE),
              std::string(QUESTA_BUFFER_SIZE, 'Q'))
        << "written past the buffer";
    // The buffer now holds the first result, so a builder that appended to old contents would show
    // here.
    c.build(area);
    EXPECT_EQ(std::string(area, QUESTA_BUFFER_SIZE), expected) << "second call differs";
}

INSTANTIATE_TEST_SUITE_P(Table, Builders, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BuilderCase> &p) {
                             // GoogleTest wants unique names of letters, digits and underscores:
                             // "config io irq" becomes config_io_irq, so two rows must not differ
                             // in punctuation alone.
                             std::string n = p.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(Builders, OpenAndModprobeReturnZero) {
    char buf[QUESTA_BUFFER_SIZE];
    EXPECT_EQ(remoteComediOpen("3", buf), 0);
    EXPECT_EQ(remoteModprobe("boardA", buf), 0);
}

}  // namespace
