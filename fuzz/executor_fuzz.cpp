// Fuzz target: the executor's device operations and their parameter conversions, on the
// simulated board, with arbitrary parameter texts. Each input is up to eight request paths,
// one per line, served in order after a prelude that puts the device state in a known shape.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "device.h"
#include "executor.h"
#include "fuzz_support.h"
#include "parser.h"
#include "protocol.h"

namespace {

const char kHeader[] = "HTTP/1.0 200 OK\n\n";
constexpr size_t kMaxRequests = 8;

// Serves one request path as the main loop would; returns what the client received.
std::string serve(const std::string &path, bool *executed, bool *replyExpected,
                  bool *multiLine) {
    *executed = false;
    *replyExpected = false;
    *multiLine = false;
    char buffer[kBufferSize] = {};
    std::string text = "GET /" + path;
    memcpy(buffer, text.data(), text.size() < sizeof buffer - 1 ? text.size() : sizeof buffer - 1);
    char *par[kParamCount] = {};
    if (parser(buffer, kParamCount, par) < 0) return "";
    // The set-up commands start root-run programs; their argument checks have a target of
    // their own.
    if (strcmp(par[1], "comedi_modprobe") == 0 || strcmp(par[1], "comedi_config") == 0) return "";
    static const char *const replying[] = {
        "comedi_open",      "comedi_get_n_subdevices", "comedi_dio_read", "comedi_dio_write",
        "comedi_dio_config", "comedi_data_read",       "comedi_data_write", "comedi_get_maxdata",
        "comedi_to_phys",   "comedi_from_phys",        "comedi_get_range",
        "comedi_data_read_phys", "comedi_data_write_phys", "comedi_board_info",
        "comedi_acquire"};
    for (const char *name : replying)
        if (strcmp(par[1], name) == 0) *replyExpected = true;
    *multiLine = strcmp(par[1], "comedi_board_info") == 0;

    int sv[2];
    fuzzsupport::socketPair(sv);
    execComedi(sv[0], par);
    *executed = true;
    // The executor leaves the connection closed, whichever way the request ended.
    FUZZ_CHECK(fcntl(sv[0], F_GETFD) == -1);
    std::string got = fuzzsupport::readAll(sv[1]);
    close(sv[1]);
    return got;
}

void checkReply(const std::string &reply, bool replyExpected, bool multiLine) {
    if (!replyExpected) {
        FUZZ_CHECK(reply.empty());
        return;
    }
    FUZZ_CHECK(reply.size() >= 20);
    FUZZ_CHECK(reply.compare(0, 17, kHeader) == 0);
    FUZZ_CHECK(reply.compare(17, 3, "0\n\n") == 0 || reply.compare(17, 3, "1\n\n") == 0);
    // The client reads the message only up to a line feed, and as text only up to a NUL; the
    // board description alone is made of lines, for the clients that read whole bodies.
    if (!multiLine) FUZZ_CHECK(reply.find('\n', 20) == std::string::npos);
    FUZZ_CHECK(reply.find('\0', 20) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::quietStdout();
    fuzzsupport::enterScratchDir();
    boardSelect(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static unsigned runs = 0;
    if (++runs % 512 == 0) truncate("log.txt", 0);  // the reply writer appends to it for ever

    bool executed, replyExpected, multiLine;
    // Prelude: device 0 open, no range kept; with the first byte odd, no device open either.
    serve("comedi_open/0", &executed, &replyExpected, &multiLine);
    serve("comedi_get_range/0/99/0/0", &executed, &replyExpected, &multiLine);
    if (size > 0 && (data[0] & 1)) serve("comedi_open/9", &executed, &replyExpected, &multiLine);

    std::string input(reinterpret_cast<const char *>(data), size);
    size_t start = size > 0 ? 1 : 0;
    for (size_t n = 0; n < kMaxRequests && start <= input.size(); ++n) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string reply = serve(input.substr(start, end - start), &executed, &replyExpected, &multiLine);
        if (executed) checkReply(reply, replyExpected, multiLine);
        start = end + 1;
    }
    return 0;
}
