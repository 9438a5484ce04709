// The five texts of the block's integer parameters: checking the layout and decoding the codes.
#pragma once

extern "C" {
#include <scicos_block4.h>
}

namespace tarnel {

constexpr int kTextCount = 5;
constexpr int kTextSize = 1024;  // a decoded text and its terminator
constexpr int kMaxTextLength = kTextSize - 1;

struct BlockTexts {
    char text[kTextCount][kTextSize];
    int len[kTextCount];
};

// Decodes the five texts that follow the five lengths, each at its running position. Parameters
// the block cannot use (a layout that does not fit ipar, a code without a character) leave
// false, with why holding the reason ("text 2 has a negative length (-1)").
bool decodeTexts(scicos_block *block, BlockTexts &t, char *why, int whySize);

}  // namespace tarnel
