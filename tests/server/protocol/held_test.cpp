// What a pipeline holds back to write or send together (its traffic-log records, its replies)
// goes out when the server ends through exit() with it still held.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "http_replies.h"
#include "reply.h"
#include "server_files.h"
#include "traffic_log.h"

namespace {

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// In a child working in its own directory: a request and its reply recorded while records are
// held, then the process ends as `end` says. Returns the log that is left.
std::string logAfter(void (*end)()) {
    char dir[] = "/tmp/morva-held-XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(dir));
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir) != 0) _exit(2);
        filesStart();
        logHoldRecords();
        logRequest("127.0.0.1", "GET /comedi_get_maxdata/0/0/0 HTTP/1.1");
        const char head[] = "HTTP/1.0 200 OK\n\n0\n\n";
        logBeforeReply();
        logReply(head, sizeof head - 1, "65535", 5);
        end();
        _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string log = readAll(std::string(dir) + "/log.txt");
    std::string cleanup = std::string("rm -rf ") + dir;
    EXPECT_EQ(0, system(cleanup.c_str()));
    return log;
}

TEST(HeldRecords, WrittenWhenTheServerExitsAndNotBefore) {
    std::string exited = logAfter([] { exit(13); });
    EXPECT_EQ(0u, exited.find("IN~127.0.0.1~")) << exited;
    EXPECT_NE(std::string::npos, exited.find("~GET /comedi_get_maxdata/0/0/0 HTTP/1.1OUT~"))
        << exited;
    EXPECT_NE(std::string::npos, exited.find("~HTTP/1.0 200 OK\n\n0\n\n65535\n")) << exited;
    // Ended without exit(): nothing had been written yet, so the records were indeed held.
    EXPECT_EQ("", logAfter([] { _exit(0); }));
}

// A pipeline's first reply is held for the next one's; when the server exits before that, the
// held reply still reaches the client, before the next reply that was never made.
TEST(HeldReplies, SentWhenTheServerExits) {
    char dir[] = "/tmp/morva-held-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        if (chdir(dir) != 0) _exit(2);
        filesStart();
        if (sendSessionMsg("0\n\n", "65535", pair[1], true, true) < 0) _exit(3);
        // Nothing has left yet.
        char probe;
        if (recv(pair[1], &probe, 1, MSG_DONTWAIT | MSG_PEEK) != -1) _exit(4);
        exit(13);
    }
    close(pair[1]);
    std::string got;
    char chunk[512];
    for (ssize_t n; (n = read(pair[0], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    close(pair[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 13) << status;
    EXPECT_EQ(morvatest::statusReply('0', "65535", true), morvatest::dateless(got));
    EXPECT_EQ(0, system((std::string("rm -rf ") + dir).c_str()));
}

}  // namespace
