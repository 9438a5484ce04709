// Decoding the block's five texts from its integer parameters, with the host's conversion
// routine where it works and the host's character table where it does not.
#include "block_texts.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <cvstr.h>
}

namespace tarnel {

namespace {

// Job value handed to the host's conversion routine: 1 turns codes into characters.
int convflag = 1;

// The lengths must be sane and the texts must lie inside the vector the host gave, so that
// decoding never reads past ipar nor writes past a text buffer.
bool checkParameters(const scicos_block *block, char *why, int whySize) {
    if (block->nipar < kTextCount || block->ipar == nullptr) {
        std::snprintf(why, whySize,
                      "the integer parameters hold %d entries; the %d text lengths need more",
                      block->nipar, kTextCount);
        return false;
    }
    long long needed = kTextCount;
    for (int k = 0; k < kTextCount; ++k) {
        int len = block->ipar[k];
        if (len < 0) {
            std::snprintf(why, whySize, "text %d has a negative length (%d)", k, len);
            return false;
        }
        if (len > kMaxTextLength) {
            std::snprintf(why, whySize, "text %d has %d characters; at most 1023 fit", k, len);
            return false;
        }
        needed += len;
    }
    if (needed > block->nipar) {
        std::snprintf(why, whySize, "the texts need %lld integer parameters; the block has %d",
                      needed, block->nipar);
        return false;
    }
    return true;
}

// The host's internal character codes, for hosts whose conversion routine leaves the text
// empty (its codes-to-characters job is a stub in Scilab 6.1).
char characterOfCode(int code) {
    static const char kPositive[] =
        "0123456789abcdefghijklmnopqrstuvwxyz_#!$ ();:+-*/\\=.,'[]%|&<>~^";
    if (code >= 0 && code < static_cast<int>(sizeof kPositive) - 1) return kPositive[code];
    if (code <= -10 && code >= -35) return static_cast<char>('A' + (-code - 10));
    static const struct {
        int code;
        char c;
    } kOthers[] = {{-53, '"'}, {-38, '?'}, {-61, '@'}, {-59, '`'},
                   {-54, '{'}, {-55, '}'}, {-40, '\t'}};
    for (const auto &o : kOthers)
        if (o.code == code) return o.c;
    return '\0';
}

bool decodeWithTable(int k, int len, const int *codes, char *dest, char *why, int whySize) {
    for (int i = 0; i < len; ++i) {
        dest[i] = characterOfCode(codes[i]);
        if (dest[i] == '\0') {
            std::snprintf(why, whySize, "text %d holds the code %d, which is no character", k,
                          codes[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

bool decodeTexts(scicos_block *block, BlockTexts &t, char *why, int whySize) {
    if (!checkParameters(block, why, whySize)) return false;
    int *ipar = block->ipar;
    int pos = kTextCount;
    for (int k = 0; k < kTextCount; ++k) {
        int len = ipar[k];
        char *dest = t.text[k];
        std::memset(dest, 0, kTextSize);
        C2F(cvstr)(&ipar[k], &ipar[pos], dest, &convflag, static_cast<unsigned long>(len));
        dest[len] = '\0';
        if (std::strlen(dest) != static_cast<size_t>(len) &&
            !decodeWithTable(k, len, &ipar[pos], dest, why, whySize))
            return false;
        t.len[k] = len;
        pos += len;
    }
    return true;
}

}  // namespace tarnel
