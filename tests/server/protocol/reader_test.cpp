// When the reader takes a request as whole: at once at the end of a bare request line (as the
// client library sends it), but in a session only at the end of its header block, since the
// packets of a pipeline may cut a request right after its version.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "protocol.h"
#include "reader.h"

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    void send(const std::string &text) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fds[1], text.data(), text.size()));
    }
};

const std::string kCut = "GET /comedi_get_maxdata/0/0/0 HTTP/1.1";
const std::string kRest = "\r\nConnection: keep-alive\r\n\r\n";

}  // namespace

TEST(Reader, ABareRequestLineIsWholeAtOnceButASessionsNextWaitsForItsHeaderBlock) {
    struct Case {
        const char *what;
        bool session;
        std::string first, later;
        RequestReader::Phase afterFirst;
    } cases[] = {
        {"a bare request line", false, kCut, "", RequestReader::Complete},
        {"a session's next request cut after its version", true, kCut, kRest,
         RequestReader::Reading},
        {"a session's next request whole", true, kCut + kRest, "", RequestReader::Complete},
        {"a session's next request cut in its header block", true, kCut + "\r\nConn",
         "ection: keep-alive\r\n\r\n", RequestReader::Reading},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pipe pipe;
        char buffer[kRequestBufferSize];
        RequestReader reader;
        if (c.session) {
            reader.startWith(buffer, kRequestBufferSize, c.first.data(), c.first.size(), 0, 5000);
        } else {
            reader.start(buffer, kRequestBufferSize, 0, 5000);
            pipe.send(c.first);
            reader.readAvailable(pipe.fds[0], 0);
        }
        EXPECT_EQ(c.afterFirst, reader.phase);
        if (c.later.empty()) continue;
        pipe.send(c.later);
        reader.readAvailable(pipe.fds[0], 1);
        EXPECT_EQ(RequestReader::Complete, reader.phase);
        EXPECT_EQ(c.first + c.later, std::string(buffer, reader.kept));
    }
}

// A client of the original protocol inside a session, which sends no header block, is still
// served after the pause.
TEST(Reader, ASessionsBareRequestLineIsWholeAfterThePause) {
    char buffer[kRequestBufferSize];
    RequestReader reader;
    reader.startWith(buffer, kRequestBufferSize, kCut.data(), kCut.size(), 0, 5000);
    reader.checkTime(kRequestPauseMs - 1);
    EXPECT_EQ(RequestReader::Reading, reader.phase);
    reader.checkTime(kRequestPauseMs);
    EXPECT_EQ(RequestReader::Complete, reader.phase);
}
