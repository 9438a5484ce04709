// Fuzz target: the server's request reader and tokeniser on arbitrary bytes from a client.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "parser.h"
#include "protocol.h"
#include "reader.h"

namespace {

// The tokenising rules written out independently of the server's code: runs of blanks and
// slashes separate tokens, "HTTP" or the tenth token ends the list.
std::vector<std::string> expectedTokens(const char *text) {
    std::vector<std::string> tokens;
    const char *p = text;
    while (tokens.size() < static_cast<size_t>(kParamCount)) {
        p += strspn(p, " /");
        if (*p == '\0') break;
        size_t len = strcspn(p, " /");
        std::string token(p, len);
        if (token == "HTTP") break;
        tokens.push_back(token);
        p += len;
    }
    return tokens;
}

int expectedResult(const std::vector<std::string> &tokens) {
    if (tokens.size() <= 2) return -1;
    if (tokens[0] != "GET") return -2;
    if (tokens[1].find("comedi_") == std::string::npos) return -3;
    return static_cast<int>(tokens.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;  // more than a socket pair holds without a reader
    int sv[2];
    fuzzsupport::socketPair(sv);
    fuzzsupport::writeAll(sv[1], data, size);
    close(sv[1]);

    // The reader is handed a buffer of exactly its limit, so a byte past it is a report.
    char *buffer = new char[kBufferSize];
    memset(buffer, 'x', kBufferSize);
    int stat = getClientData(sv[0], buffer, kBufferSize);
    close(sv[0]);
    FUZZ_CHECK(stat == 0);
    size_t kept = size < static_cast<size_t>(kBufferSize - 1) ? size : kBufferSize - 1;
    FUZZ_CHECK(kept == 0 || memcmp(buffer, data, kept) == 0);
    for (size_t i = kept; i < static_cast<size_t>(kBufferSize); ++i) FUZZ_CHECK(buffer[i] == '\0');

    std::vector<std::string> tokens = expectedTokens(buffer);
    char *par[kParamCount] = {};
    int found = parser(buffer, kParamCount, par);
    FUZZ_CHECK(found == expectedResult(tokens));
    // Whatever the result, the entries set are the tokens, in order, inside the buffer.
    for (size_t i = 0; i < tokens.size(); ++i) {
        FUZZ_CHECK(par[i] != nullptr);
        FUZZ_CHECK(par[i] >= buffer && par[i] < buffer + kBufferSize);
        FUZZ_CHECK(tokens[i] == par[i]);
    }
    for (size_t i = tokens.size(); i < static_cast<size_t>(kParamCount); ++i)
        FUZZ_CHECK(par[i] == nullptr);
    delete[] buffer;
    return 0;
}
