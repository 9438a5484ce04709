// Fuzz target: the block's decoding of its five texts from arbitrary integer parameters. The
// host's conversion routine is stood in for by one that behaves like Scilab 6.1's (it leaves
// NUL bytes), so the block's own code table is what decodes.
#include <cstring>
#include <vector>

#include "block_texts.h"
#include "fuzz_support.h"

namespace {

using tarnel::BlockTexts;
using tarnel::kTextCount;

}  // namespace

extern "C" int cvstr_(int *n, int *, char *str, int *job, unsigned long) {
    if (*job == 1 && *n > 0) memset(str, 0, static_cast<size_t>(*n));
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The vector holds exactly the entries the input gives, so reading past it is a report.
    size_t count = size / sizeof(int);
    std::vector<int> ipar(count);
    if (count > 0) memcpy(ipar.data(), data, count * sizeof(int));
    // Small codes reach the code table more often than raw 32-bit values would.
    for (size_t i = kTextCount; i < count; ++i)
        if (ipar[i] & 0x4000) ipar[i] = static_cast<signed char>(ipar[i]);

    scicos_block block;
    memset(&block, 0, sizeof block);
    block.nipar = static_cast<int>(count);
    block.ipar = count > 0 ? ipar.data() : nullptr;
    static BlockTexts texts;  // 5 KiB, kept off the fuzzer's stack

    char why[200] = "";
    if (tarnel::decodeTexts(&block, texts, why, sizeof why)) {
        // Accepted: every text has its length, holds no NUL, and the layout fitted.
        size_t needed = kTextCount;
        for (int k = 0; k < kTextCount; ++k) {
            FUZZ_CHECK(texts.len[k] == ipar[static_cast<size_t>(k)]);
            FUZZ_CHECK(strlen(texts.text[k]) == static_cast<size_t>(texts.len[k]));
            needed += static_cast<size_t>(texts.len[k]);
        }
        FUZZ_CHECK(needed <= count);
    } else {
        FUZZ_CHECK(why[0] != '\0');  // a refusal says why
    }
    return 0;
}
