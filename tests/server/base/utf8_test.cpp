// The UTF-8 check against the encoding's definition: every scalar value encoded passes, every
// other sequence of up to four bytes fails.
#include "utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string encoded(std::uint32_t v) {
    std::string s;
    if (v < 0x80) {
        s += static_cast<char>(v);
    } else if (v < 0x800) {
        s += static_cast<char>(0xC0 | (v >> 6));
        s += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        s += static_cast<char>(0xE0 | (v >> 12));
        s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (v >> 18));
        s += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (v & 0x3F));
    }
    return s;
}

// A decoder written from the definition: the value the bytes spell, and whether it is a scalar
// value in its shortest form.
bool wellFormedByDefinition(const std::string &s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t n = b(0) < 0x80             ? 1
                    : (b(0) & 0xE0) == 0xC0 ? 2
                    : (b(0) & 0xF0) == 0xE0 ? 3
                    : (b(0) & 0xF8) == 0xF0 ? 4
                                            : 0;
    if (n == 0 || s.size() != n) return false;
    std::uint32_t v = n == 1 ? b(0) : b(0) & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return false;
        v = (v << 6) | (b(i) & 0x3F);
    }
    const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    return v >= shortest[n] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

// Whether the bytes are a row of sequences that the definition takes.
bool splitsIntoWellFormed(const std::string &s) {
    if (s.empty()) return true;
    for (std::size_t n = 1; n <= s.size() && n <= 4; ++n)
        if (wellFormedByDefinition(s.substr(0, n)) && splitsIntoWellFormed(s.substr(n)))
            return true;
    return false;
}

}  // namespace

TEST(Utf8, EveryScalarValuePasses) {
    for (std::uint32_t v = 0; v <= 0x10FFFF; ++v) {
        if (v >= 0xD800 && v <= 0xDFFF) continue;
        std::string s = encoded(v);
        ASSERT_EQ(utf8SequenceLength(s), s.size()) << std::hex << v;
        ASSERT_TRUE(validUtf8(s + "x" + s)) << std::hex << v;
    }
}

// Every sequence of one, two and three bytes, and every four-byte sequence whose last two bytes
// are continuation bytes or ASCII, judged as the definition judges it.
TEST(Utf8, AgreesWithTheDefinitionOnEverySequence) {
    const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                   0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            for (unsigned c = 0; c < 256; ++c) {
                std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
                ASSERT_EQ(validUtf8(three), splitsIntoWellFormed(three))
                    << std::hex << a << " " << b << " " << c;
                if (a < 0xF0 || a > 0xF7) continue;
                for (unsigned char d : tails) {
                    std::string four = three + static_cast<char>(d);
                    if (b < 0x80 || b > 0xBF || (c & 0xC0) != 0x80) continue;
                    ASSERT_EQ(utf8SequenceLength(four) == 4, wellFormedByDefinition(four))
                        << std::hex << a << " " << b << " " << c << " " << unsigned{d};
                }
            }
        }
    }
}

TEST(Utf8, RefusesTheFormsThatBreakJson) {
    const char *const refused[] = {
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong '/' in three bytes
        "\xF0\x80\x80\xAF",  // and in four
        "\xED\xA0\x80",      // U+D800, a surrogate
        "\xED\xBF\xBF",      // U+DFFF
        "\xF4\x90\x80\x80",  // U+110000
        "\xF8\x88\x80\x80\x80",
        "\x80",      // a continuation byte alone
        "\xE2\x82",  // cut
        "abc\xC3",   // cut at the end
    };
    for (const char *s : refused) EXPECT_FALSE(validUtf8(s)) << s;
    EXPECT_EQ(utf8SequenceLength(""), 0u);
    EXPECT_TRUE(validUtf8(""));
    EXPECT_TRUE(validUtf8("Valor FISICO \xC3\xA9 : 1 \xF0\x9F\x98\x80"));
}
