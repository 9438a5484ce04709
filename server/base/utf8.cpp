// Well-formed UTF-8, byte ranges as the Unicode standard tables them.
#include "utf8.h"

namespace {

bool within(unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
}

// The range of the second byte after lead, which is what rules out overlong forms, surrogates
// and values above U+10FFFF; the bytes after it are plain continuation bytes.
bool secondByteFits(unsigned char lead, unsigned char second) {
    switch (lead) {
        case 0xE0:
            return within(second, 0xA0, 0xBF);
        case 0xED:
            return within(second, 0x80, 0x9F);
        case 0xF0:
            return within(second, 0x90, 0xBF);
        case 0xF4:
            return within(second, 0x80, 0x8F);
        default:
            return within(second, 0x80, 0xBF);
    }
}

std::size_t lengthOfLead(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (within(lead, 0xC2, 0xDF)) return 2;
    if (within(lead, 0xE0, 0xEF)) return 3;
    if (within(lead, 0xF0, 0xF4)) return 4;
    return 0;  // a continuation byte, C0/C1 (overlong by themselves) or F5..FF
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
    if (text.empty()) return 0;
    auto lead = static_cast<unsigned char>(text[0]);
    std::size_t n = lengthOfLead(lead);
    if (n <= 1 || text.size() < n) return n == 1 ? 1 : 0;
    if (!secondByteFits(lead, static_cast<unsigned char>(text[1]))) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (!within(static_cast<unsigned char>(text[k]), 0x80, 0xBF)) return 0;
    return n;
}

bool validUtf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t n = utf8SequenceLength(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}
