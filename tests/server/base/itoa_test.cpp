// Decimal conversion and in-place reversal.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "itoa.h"

// Runs itoa and reverse on writable buffers and compares the results with tables of expected text.
TEST(Itoa, WritesDecimalText) {
    const struct {
        int n;
        const char *text;
    } cases[] = {
        {0, "0"},       {7, "7"},
        {1234, "1234"}, {-45, "-45"},
        {10, "10"},     {-1, "-1"},
        {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"},
    };
    for (const auto &c : cases) {
        // INT_MIN needs the most room: sign, ten digits and terminator fill all 12 bytes.
        char s[12];
        // With no zero bytes beforehand, a missing terminator shows as trailing x's.
        std::memset(s, 'x', sizeof s);
        itoa(c.n, s);
        EXPECT_STREQ(c.text, s) << c.n;
    }
}

TEST(Reverse, ReversesInPlace) {
    const struct {
        const char *in, *out;
    } cases[] = {{"", ""}, {"a", "a"}, {"ab", "ba"}, {"abc", "cba"}, {"abcd", "dcba"}};
    for (const auto &c : cases) {
        std::string s = c.in;
        // Writes into the string's own buffer; its size stays fixed.
        reverse(s.data());
        EXPECT_EQ(c.out, s) << c.in;
    }
}
