// The five texts of the block's integer parameters: checking the layout and decoding the codes.
// Included by exactly one body per library; each body gets its own module-level `convflag`.
#ifndef TARNEL_BLOCK_TEXTS_H
#define TARNEL_BLOCK_TEXTS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <cvstr.h>
#include <scicos_block4.h>
}

namespace {

constexpr int kTextCount = 5;
constexpr int kTextSize = 1024;  // a decoded text and its terminator
constexpr int kMaxTextLength = kTextSize - 1;

// Job value handed to the host's conversion routine: 1 turns codes into characters.
int convflag = 1;

struct BlockTexts {
    char text[kTextCount][kTextSize];
    int len[kTextCount];
};

[[noreturn]] void refuseParameters(const char *format, long long a, long long b) {
    std::printf(format, a, b);
    std::exit(1);
}

// The lengths must be sane and the texts must lie inside the vector the host gave, so that
// decoding never reads past ipar nor writes past a text buffer.
void checkParameters(const scicos_block *block) {
    if (block->nipar < kTextCount || block->ipar == nullptr)
        refuseParameters(
            "comedi_net_an_in: the integer parameters hold %lld entries; the %lld text lengths "
            "need more\n",
            block->nipar, kTextCount);
    long long needed = kTextCount;
    for (int k = 0; k < kTextCount; ++k) {
        int len = block->ipar[k];
        if (len < 0)
            refuseParameters("comedi_net_an_in: text %lld has a negative length (%lld)\n", k, len);
        if (len > kMaxTextLength)
            refuseParameters("comedi_net_an_in: text %lld has %lld characters; at most 1023 fit\n",
                             k, len);
        needed += len;
    }
    if (needed > block->nipar)
        refuseParameters(
            "comedi_net_an_in: the texts need %lld integer parameters; the block has %lld\n",
            needed, block->nipar);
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

void decodeWithTable(int k, int len, const int *codes, char *dest) {
    for (int i = 0; i < len; ++i) {
        dest[i] = characterOfCode(codes[i]);
        if (dest[i] == '\0') {
            std::printf("comedi_net_an_in: text %d holds the code %d, which is no character\n", k,
                        codes[i]);
            std::exit(1);
        }
    }
}

// Decodes the five texts that follow the five lengths, each at its running position.
void decodeTexts(scicos_block *block, BlockTexts &t) {
    checkParameters(block);
    int *ipar = block->ipar;
    int pos = kTextCount;
    for (int k = 0; k < kTextCount; ++k) {
        int len = ipar[k];
        char *dest = t.text[k];
        std::memset(dest, 0, kTextSize);
        C2F(cvstr)(&ipar[k], &ipar[pos], dest, &convflag, static_cast<unsigned long>(len));
        dest[len] = '\0';
        if (std::strlen(dest) != static_cast<size_t>(len))
            decodeWithTable(k, len, &ipar[pos], dest);
        t.len[k] = len;
        pos += len;
    }
}

}  // namespace

#endif  // TARNEL_BLOCK_TEXTS_H
