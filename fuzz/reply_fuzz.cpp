// Fuzz target: the client's reply reader and reply splitter on arbitrary server output, split
// into reads at arbitrary places.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "questa.h"

namespace {

constexpr size_t kKeep = QUESTA_BUFFER_SIZE - 1;

// What the reader keeps: everything up to kKeep bytes; of a longer reply the framed part from
// its status line on, when one arrived, else the beginning.
std::string expectedReply(const std::string &sent) {
    if (sent.size() <= kKeep) return sent;
    size_t at = sent.find("HTTP/1.0 200 OK");
    return sent.substr(at == std::string::npos ? 0 : at, kKeep);
}

void checkSplit(const char *reply, const char *msg, int status) {
    FUZZ_CHECK(msg[kKeep] == '\0');
    const char *http = strstr(reply, "HTTP");
    if (http == nullptr) {
        FUZZ_CHECK(status == 0);
        FUZZ_CHECK(strcmp(msg, reply) == 0);
        return;
    }
    const char *anchor = strchr(http, '\n');
    if (anchor == nullptr) {
        FUZZ_CHECK(status == -1);
        FUZZ_CHECK(msg[0] == '\0');
        return;
    }
    // The status token: digits (white space ahead of them skipped), then two line feeds; any
    // reply without a whole one is malformed and leaves the message empty.
    std::string token = strlen(anchor) >= 2 ? std::string(anchor + 2) : "";
    size_t digits = token.find_first_not_of(" \t\n\v\f\r");
    size_t end =
        digits == std::string::npos ? digits : token.find_first_not_of("0123456789", digits);
    if (digits == std::string::npos || end == digits || end == std::string::npos ||
        token.compare(end, 2, "\n\n") != 0) {
        FUZZ_CHECK(status == -1);
        FUZZ_CHECK(msg[0] == '\0');
        return;
    }
    std::string number = token.substr(digits, end - digits);
    number.erase(0, std::min(number.find_first_not_of('0'), number.size() - 1));
    int expected = number.size() > 10 || std::stoll(number) > INT_MAX ? INT_MAX : std::stoi(number);
    FUZZ_CHECK(status == expected);
    size_t after = strlen(anchor);
    std::string text = after > 5 ? std::string(anchor + 5, strcspn(anchor + 5, "\n")) : "";
    FUZZ_CHECK(text == msg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::quietStdout();
    return 0;
}

// Layout: one byte for the size of the pieces the reply arrives in, then the reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 16384) return 0;  // all pieces must fit the socket at once
    std::string sent(reinterpret_cast<const char *>(data) + 1, size - 1);
    // At most kMaxPieces pieces, so that all of them fit the socket before anything reads.
    constexpr size_t kMaxPieces = 128;
    size_t piece = 1 + static_cast<size_t>(data[0]) * 4;
    if (piece < (sent.size() + kMaxPieces - 1) / kMaxPieces)
        piece = (sent.size() + kMaxPieces - 1) / kMaxPieces;

    // Packets keep the pieces apart: each read returns exactly one.
    int sv[2];
    fuzzsupport::socketPair(sv, SOCK_SEQPACKET);
    for (size_t at = 0; at < sent.size(); at += piece) {
        size_t n = sent.size() - at < piece ? sent.size() - at : piece;
        fuzzsupport::writeAll(sv[1], reinterpret_cast<const uint8_t *>(sent.data() + at), n);
    }
    close(sv[1]);
    std::vector<char> reply(QUESTA_BUFFER_SIZE, 'x');
    int got = clientReceiver(sv[0], reply.data());
    close(sv[0]);

    FUZZ_CHECK(got == (sent.empty() ? 0 : 1));
    std::string expected = expectedReply(sent);
    FUZZ_CHECK(memcmp(reply.data(), expected.data(), expected.size()) == 0);
    for (size_t i = expected.size(); i < reply.size(); ++i) FUZZ_CHECK(reply[i] == '\0');

    std::vector<char> msg(QUESTA_BUFFER_SIZE, 'x');
    int status = checkCmdStatus(reply.data(), msg.data());
    checkSplit(reply.data(), msg.data(), status);
    return 0;
}
