// A pipeline's traffic-log records are held and written together: they reach the log when the
// server ends through exit() with them still held, and are gone only when it is killed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "server_files.h"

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

}  // namespace
