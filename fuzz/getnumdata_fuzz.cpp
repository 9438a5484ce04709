// Fuzz target: the raw-count block's getNumData on arbitrary raw replies of any length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"

extern "C" double getNumData(const char *text);

// The block is linked against the host's conversion and error routines; neither is reached from
// here.
extern "C" int cvstr_(int *, int *, char *, int *, unsigned long) { return 0; }
extern "C" void Coserror(const char *, ...) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A raw reply is a terminated text; the allocation is exactly its size.
    char *text = static_cast<char *>(malloc(size + 1));
    if (size > 0) memcpy(text, data, size);
    text[size] = '\0';
    double got = getNumData(text);

    // The number after the last line feed (the whole text without one), as a signed 32-bit
    // decimal that stops at the nearest limit. Only what fits the block's 1023-character copy
    // is looked at.
    const char *lineFeed = strrchr(text, '\n');
    std::string after(lineFeed != nullptr ? lineFeed + 1 : text);
    after = after.substr(0, 1023);
    long long n = strtoll(after.c_str(), nullptr, 10);
    if (n > INT32_MAX) n = INT32_MAX;
    if (n < INT32_MIN) n = INT32_MIN;
    FUZZ_CHECK(got == static_cast<double>(n));
    free(text);
    return 0;
}
