// Tests of the leading-space and trailing-space object modules, linked as delivered.
#include <gtest/gtest.h>
#include <strip_space.h>

#include <cstdlib>
#include <string>
#include <vector>

// The test program is linked with --wrap=calloc, so the scratch allocation can be made to fail.
extern "C" void *__real_calloc(size_t count, size_t size);
namespace {
bool failCalloc = false;
}
extern "C" void *__wrap_calloc(size_t count, size_t size) {
    return failCalloc ? nullptr : __real_calloc(count, size);
}

namespace {

struct Case {
    const char *name;
    std::string text;
    int len;
    std::string expected;
    size_t extra = 0;  // buffer bytes past the terminator
};

// A heap buffer exactly as large as the text, its terminator and `extra` zero bytes, so that a
// sanitizer build catches any access past it.
std::vector<char> bufferOf(const std::string &text, size_t extra) {
    std::vector<char> buf(text.begin(), text.end());
    buf.resize(text.size() + 1 + extra, '\0');
    return buf;
}

// Shown by gtest instead of the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string caseName(const testing::TestParamInfo<Case> &param) {
    return param.param.name;
}

class StripBegSpace : public testing::TestWithParam<Case> {};

TEST_P(StripBegSpace, RemovesEverySpaceOfTheFirstLenCharacters) {
    const Case &c = GetParam();
    std::vector<char> buf = bufferOf(c.text, c.extra);
    stripBegSpace(buf.data(), c.len);
    EXPECT_EQ(std::string(buf.data()), c.expected);
    // The old text is cleared up to its old terminator: nothing of it is left behind the new one.
    for (size_t i = c.expected.size(); i < buf.size(); ++i) EXPECT_EQ(buf[i], '\0') << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripBegSpace,
    testing::Values(Case{"SpacesAroundAndInside", "  ab d ", 7, "abd"},
                    Case{"NoSpace", "abc", 3, "abc"}, Case{"TabStays", "a\tb", 3, "a\tb"},
                    Case{"LineFeedAndCarriageReturnStay", " a\r\nb ", 6, "a\r\nb"},
                    Case{"LenShorterThanText", "a b c", 3, "ab"},
                    Case{"LenZeroEmptiesText", "abc", 0, ""},
                    Case{"NegativeLenEmptiesText", "a b", -4, ""},
                    Case{"OnlySpaces", "    ", 4, ""},
                    Case{"LenBeyondTerminator", "a b", 8, "ab", 5},
                    Case{"LongerTextWithoutSpace", "no-space-at-all", 15, "no-space-at-all"}),
    caseName);

TEST(StripBegSpaceAllocation, FailedScratchLeavesTextUnchanged) {
    std::vector<char> buf = bufferOf("  ab d ", 0);
    failCalloc = true;
    stripBegSpace(buf.data(), 7);
    failCalloc = false;
    EXPECT_EQ(std::string(buf.data(), buf.size()), std::string("  ab d \0", 8));
}

class StripEndSpace : public testing::TestWithParam<Case> {};

TEST_P(StripEndSpace, CutsAtFirstWhiteSpaceAfterNonSpace) {
    const Case &c = GetParam();
    std::vector<char> buf = bufferOf(c.text, 0);
    stripEndSpace(buf.data(), c.len);
    EXPECT_EQ(std::string(buf.data()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripEndSpace,
    testing::Values(Case{"TrailingSpaces", "abc  ", 5, "abc"},
                    Case{"TrailingTabs", "abc\t\t", 5, "abc"}, Case{"GapInside", "ab cd", 5, "ab"},
                    Case{"LeadingSpacesStay", "  ab", 4, "  ab"},
                    Case{"LeadingSpaceStaysTrailingGoes", " ab ", 4, " ab"},
                    Case{"OneCharacter", "x", 1, "x"}, Case{"LenZero", "ab  ", 0, "ab  "},
                    Case{"NegativeLen", "ab  ", -1, "ab  "},
                    Case{"FirstCharacterNeverExamined", "\tab", 3, "\tab"},
                    Case{"WhiteSpaceAfterSpaceStays", " \tx", 3, " \tx"},
                    Case{"VerticalTab", "ab\vcd", 5, "ab"}, Case{"FormFeed", "ab\fcd", 5, "ab"},
                    Case{"CarriageReturn", "ab\rcd", 5, "ab"}, Case{"LineFeed", "ab\ncd", 5, "ab"},
                    Case{"HighBytesAreNotWhiteSpace",
                         "a\xA0"
                         "b\x85",
                         4,
                         "a\xA0"
                         "b\x85"}),
    caseName);

}  // namespace
