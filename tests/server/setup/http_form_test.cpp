// Set-up commands asked for with a header block: the program's output is gathered and sent in
// one HTTP reply with the outcome, also inside a session; the client never interrupts it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "http_replies.h"
#include "morva_server.h"
#include "setup_test_support.h"

namespace {

using morvatest::HttpConnection;
using morvatest::MorvaServer;
using morvatest::statusReply;
using namespace setuptest;

std::string withHeaders(const std::string &path, const std::string &headers = "Host: x\r\n") {
    return "GET /" + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

// What an HTTP client gets for each outcome: output and outcome in one body, the code of the
// outcome; the program's streams are a pipe, not the connection.
TEST(SetupHttpForm, OutputAndOutcomeInOneReply) {
    const std::string big(100000, 'x');
    struct Case {
        const char *what;
        std::string script;
        std::string path;
        std::string reply;
    } cases[] = {
        {"exits with 0, output on both streams", "echo \"loading $1 $2\"\necho note >&2\nexit 0\n",
         "comedi_modprobe/-v/boardA/",
         statusReply('0', "loading -v modA\nnote\nDriver modA configured.")},
        {"no output", "exit 0\n", "comedi_config/-v/0/boardA/0x300",
         statusReply('0', "Device modelA configured.")},
        {"output without a final line end", "printf 'no line end'\nexit 0\n",
         "comedi_modprobe/-v/boardA/", statusReply('0', "no line end\nDriver modA configured.")},
        {"exits with another status", "echo 'FATAL: Module modA not found' >&2\nexit 3\n",
         "comedi_modprobe/-v/boardA/",
         statusReply('1', "FATAL: Module modA not found\n"
                          "Driver modA could not be loaded. (modprobe exit status 3)")},
        {"killed by a signal", "echo 'half way'\nkill -TERM $$\n", "comedi_config/-v/0/boardA/",
         statusReply('1', "half way\nDevice modelA not configured.")},
        {"more output than is kept", "head -c 100000 /dev/zero | tr '\\0' x\nexit 0\n",
         "comedi_modprobe/-v/boardA/",
         statusReply('0', big.substr(0, 65536) +
                              "\nmorva: the program's output was cut after 65536 bytes; 34464 "
                              "more were dropped\nDriver modA configured.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MorvaServer server;
        startServer(server);
        server.writeFile("fake-script.sh", c.script);
        EXPECT_EQ(c.reply, morvatest::dateless(server.exchange(withHeaders(c.path))));
        EXPECT_EQ("fd 0 -> /dev/null\nfd 1 -> pipe\nfd 2 -> pipe\n", recordedDescriptors(server));
    }
}

// The program's start failure is part of the output, as the plain form shows it on the
// connection.
TEST(SetupHttpForm, StartFailureLineIsInTheBody) {
    MorvaServer server;
    startServer(server, "/nonexistent/modprobe");
    EXPECT_EQ(statusReply('1', "server: Modprobe execution error. Check sent messages\n"
                               "Driver modA could not be loaded. (modprobe could not be started: "
                               "No such file or directory)"),
              morvatest::dateless(server.exchange(withHeaders("comedi_modprobe/-v/boardA/"))));
}

// Inside a session: a request before, the set-up command and one after, pipelined, are
// answered in order and the session goes on.
TEST(SetupHttpForm, ServedInsideASession) {
    MorvaServer server;
    startServer(server);
    server.writeFile("fake-script.sh", "echo configured\nexit 0\n");
    const std::string keep = "Connection: keep-alive\r\n";
    HttpConnection client(server.port());
    client.send(withHeaders("comedi_open/0", keep) + withHeaders("comedi_config/-v/0/boardA/", keep) +
                withHeaders("comedi_get_n_subdevices/0", keep));
    EXPECT_EQ(statusReply('0', "Comedi input opened successfully", true), client.reply());
    EXPECT_EQ(statusReply('0', "configured\nDevice modelA configured.", true), client.reply());
    EXPECT_EQ(statusReply('0', "3", true), client.reply());
    client.send(withHeaders("comedi_modprobe/-v/boardA/", keep));
    EXPECT_EQ(statusReply('0', "configured\nDriver modA configured.", true), client.reply());
    EXPECT_TRUE(consoleShows(server, {"Message if ok: 'Device modelA configured.'",
                                      "Message if ok: 'Driver modA configured.'"}));
}

// A client that leaves does not interrupt the program, which may print on; a process the
// program leaves behind holding the pipe does not hold the reply.
TEST(SetupHttpForm, TheClientNeverInterruptsTheProgram) {
    MorvaServer server;
    startServer(server);
    server.writeFile("fake-script.sh",
                     "sleep 0.3\nhead -c 200000 /dev/zero\necho finished > finished.txt\nexit 0\n");
    int fd = morvatest::connectLoopback(server.port());
    std::string text = withHeaders("comedi_modprobe/-v/boardA/");
    ASSERT_EQ(static_cast<ssize_t>(text.size()), send(fd, text.data(), text.size(), 0));
    close(fd);
    ASSERT_TRUE(consoleShows(server, {"Exit:  0\n", "Message if ok"}));
    EXPECT_EQ("finished\n", server.readFile("finished.txt"));

    server.writeFile("fake-script.sh", "sleep 30 &\necho started\nexit 0\n");
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(statusReply('0', "started\nDriver modA configured."),
              morvatest::dateless(server.exchange(withHeaders("comedi_modprobe/-v/boardA/"))));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
