// Fuzz target: the checks that stand between request texts and the root-run set-up programs,
// and the composition of their reply texts. Each check is held to the property that matters:
// nothing it lets through can be taken by the program as an option of its own.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "setup_args.h"

namespace {

bool onlyOf(const std::string &text, const char *set) {
    return text.find_first_not_of(set) == std::string::npos;
}

void checkModprobeOption(const std::string &token) {
    if (!modprobeOptionAllowed(token.c_str())) return;
    static const char *const longOptions[] = {"--verbose", "--remove",     "--dry-run",
                                              "--quiet",   "--showconfig", "--syslog",
                                              "--show-depends"};
    bool isLong = false;
    for (const char *name : longOptions) isLong = isLong || token == name;
    // Letters that take no value; anything else (C, d, S, f, o, ...) could redirect modprobe.
    bool isCluster = token.size() >= 2 && token[0] == '-' && onlyOf(token.substr(1), "vrnqcsD");
    FUZZ_CHECK(isLong || isCluster);
}

void checkDeviceNumber(const std::string &token) {
    if (!deviceNumberValid(token.c_str())) return;
    FUZZ_CHECK(!token.empty() && token.size() <= 8 && onlyOf(token, "0123456789"));
}

void checkConfigOptions(const std::string &token) {
    if (!configOptionsValid(token.c_str())) return;
    FUZZ_CHECK(!token.empty() && token[0] != '-' && token[0] != '+');
    FUZZ_CHECK(onlyOf(token, "0123456789abcdefABCDEFxX,+-"));
}

// head, name and tail from the input; the buffer is exactly `size` bytes on the heap.
void checkCompose(const std::string &rest, int size) {
    size_t cut1 = rest.find('\x01');
    size_t cut2 = cut1 == std::string::npos ? std::string::npos : rest.find('\x01', cut1 + 1);
    if (cut2 == std::string::npos) return;
    std::string head = rest.substr(0, cut1);
    std::string name = rest.substr(cut1 + 1, cut2 - cut1 - 1);
    std::string tail = rest.substr(cut2 + 1);
    std::vector<char> buf(static_cast<size_t>(size));
    composeText(buf.data(), size, head.c_str(), name.c_str(), tail.c_str());
    std::string out(buf.data(), strnlen(buf.data(), buf.size()));
    FUZZ_CHECK(out.size() < static_cast<size_t>(size));
    // With room for head and tail, both are kept whole and only the name is shortened.
    size_t headLen = strlen(head.c_str()), tailLen = strlen(tail.c_str());
    if (headLen + tailLen < static_cast<size_t>(size)) {
        FUZZ_CHECK(out.compare(0, headLen, head.c_str()) == 0);
        FUZZ_CHECK(out.size() >= headLen + tailLen);
        FUZZ_CHECK(out.compare(out.size() - tailLen, tailLen, tail.c_str()) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // Request tokens never hold a NUL; the text ends at the first one as it would there.
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string token = rest.substr(0, rest.find('\0'));
    switch (data[0] % 4) {
        case 0: checkModprobeOption(token); break;
        case 1: checkDeviceNumber(token); break;
        case 2: checkConfigOptions(token); break;
        default: checkCompose(rest, 1 + data[0] / 4 % 64 * 17); break;
    }
    return 0;
}
