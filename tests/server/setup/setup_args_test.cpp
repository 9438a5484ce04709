// The checks that keep request texts from steering the root-run set-up programs.
#include <gtest/gtest.h>

#include <string>

#include "protocol.h"
#include "setup_args.h"

namespace {

// Feeds accepted and refused texts to the three argument checks, then tests how composeText fits a
// long message into a fixed buffer. The first three tests pair each text with its expected answer
// in a table and loop over it. EXPECT_EQ lets the loop go on after a wrong row, and the quoted
// text in the message identifies that row, even the empty one.
struct Verdict {
    const char *text;
    bool allowed;
};

TEST(SetupArgs, ModprobeOptionAllowlist) {
    // Short letters may be combined, but each must be on the list: "-vn" passes, while "-vC" fails
    // for its C. Long options must match in full, so the abbreviation "--verb" and the valued
    // "--verbose=1" are both refused.
    const Verdict cases[] = {
        {"-v", true},
        {"-r", true},
        {"-n", true},
        {"-q", true},
        {"-c", true},
        {"-s", true},
        {"-D", true},
        {"-vn", true},
        {"-rvqsDcn", true},
        {"--verbose", true},
        {"--remove", true},
        {"--dry-run", true},
        {"--quiet", true},
        {"--showconfig", true},
        {"--syslog", true},
        {"--show-depends", true},
        {"-", false},
        {"--", false},
        {"-C", false},
        {"-vC", false},
        {"-d", false},
        {"-S", false},
        {"-f", false},
        {"-a", false},
        {"-V", false},
        {"-vd", false},
        {"--config", false},
        {"--config=/tmp/x.conf", false},
        {"--dirname", false},
        {"--force", false},
        {"--verbose=1", false},
        {"--verb", false},
        {"--remove-dependencies", false},
        {"-v=x", false},
        {"v", false},
        {"", false},
    };
    for (const Verdict &c : cases)
        EXPECT_EQ(modprobeOptionAllowed(c.text), c.allowed) << "option '" << c.text << "'";
}

TEST(SetupArgs, DeviceNumberIsOneToEightDigits) {
    // The limit is on length, not value: "00000000" passes with eight digits and "123456789" fails
    // with nine. A trailing newline counts as a bad character.
    const Verdict cases[] = {
        {"0", true},   {"7", true},          {"12345678", true}, {"00000000", true},
        {"", false},   {"123456789", false}, {"-1", false},      {"+1", false},
        {"1a", false}, {"0x1", false},       {"1.0", false},     {"1\n", false},
    };
    for (const Verdict &c : cases)
        EXPECT_EQ(deviceNumberValid(c.text), c.allowed) << "device number '" << c.text << "'";
}

TEST(SetupArgs, ConfigOptionsAreIntegerLists) {
    // The first number may carry no sign, since a text starting with '-' could be taken for an
    // option; later ones may, so "10,-3" passes and "-1" fails. A leading 0 means octal, which
    // admits "017" but not "08", and "0x" needs at least one digit after it.
    const Verdict cases[] = {
        {"0", true},           {"0x300", true},
        {"0X1f", true},        {"0x300,5", true},
        {"017", true},         {"10,-3", true},
        {"10,+3", true},       {"1,2,3,4,5,6", true},
        {"0,-0x10,-07", true}, {"", false},
        {"-1", false},         {"+1", false},
        {"-r", false},         {"--init-data=/etc/shadow", false},
        {"-i", false},         {"1,-r", false},
        {"0x", false},         {"08", false},
        {"0x12g", false},      {"1,,2", false},
        {"1,", false},         {",1", false},
        {"1;2", false},        {"a", false},
        {"1,--remove", false},
    };
    for (const Verdict &c : cases)
        EXPECT_EQ(configOptionsValid(c.text), c.allowed) << "options '" << c.text << "'";
}

TEST(SetupArgs, ComposedTextNeverOverrunsAndKeepsItsTail) {
    char buf[kBufferSize];
    composeText(buf, sizeof buf, "Driver ", "modA", " configured.");
    EXPECT_STREQ(buf, "Driver modA configured.");

    // With 7 characters before and 21 after, the full text is 1128 long, so it has to be cut to
    // fit.
    std::string longName(1100, 'n');
    char guarded[kBufferSize + 16];
    // The 16 bytes beyond the size given to composeText keep their '#' only if nothing is written
    // past the end.
    memset(guarded, '#', sizeof guarded);
    composeText(guarded, kBufferSize, "Driver ", longName.c_str(), " could not be loaded.");
    std::string text = guarded;
    // One byte goes to the terminator, and the cut falls in the middle part: both the start and
    // the reason for the failure must survive.
    EXPECT_EQ(text.size(), static_cast<size_t>(kBufferSize - 1));
    EXPECT_EQ(text.substr(0, 7), "Driver ");
    EXPECT_EQ(text.substr(text.size() - 21), " could not be loaded.");
    EXPECT_EQ(std::string(guarded + kBufferSize, 16), std::string(16, '#'));
}

}  // namespace
