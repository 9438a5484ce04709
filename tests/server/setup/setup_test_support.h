// Helpers for the set-up command tests: a server whose programs are the recording stand-in,
// and readers for what the stand-in recorded.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morva_server.h"

namespace setuptest {

// The table most tests use.
inline const char kTable[] = "boardA:modA:modelA\nsim:comedi_test:comedi_test\n";

// What a program started from the server should hold: the connection on 1 and 2, /dev/null
// on 0, nothing else.
inline const char kOnlyConnection[] = "fd 0 -> /dev/null\nfd 1 -> socket\nfd 2 -> socket\n";

// Starts morva with both program paths on the stand-in (or on the given paths), the table
// written, and standard input plus descriptor 7 (not close-on-exec) on a file, so that a
// descriptor leaking into the program shows.
// A wrapper (setpriv ...) may go before all that, and options of the test's own after it.
inline void startServer(morvatest::MorvaServer &server, const std::string &modprobe = FAKE_TOOL,
                        const std::string &comediConfig = FAKE_TOOL,
                        const std::vector<std::string> &wrapper = {},
                        const std::vector<std::string> &options = {}) {
    server.writeFile("comedi-driver.conf", kTable);
    server.writeFile("server-stdin.txt", "not for the program\n");
    server.prefix = wrapper;
    server.prefix.insert(
        server.prefix.end(),
        {"/bin/sh", "-c", "exec \"$@\" < server-stdin.txt 7< server-stdin.txt", "sh"});
    server.args = {"--simulate", "--modprobe", modprobe, "--comedi-config", comediConfig};
    server.args.insert(server.args.end(), options.begin(), options.end());
    ASSERT_TRUE(server.start()) << server.errors();
}

inline bool programRan(const morvatest::MorvaServer &server) {
    return !server.readFile("fake-record.txt").empty();
}

// Lines of the record that start with prefix, with the prefix removed.
inline std::vector<std::string> recorded(const morvatest::MorvaServer &server,
                                         const std::string &prefix) {
    std::vector<std::string> values;
    std::string text = server.readFile("fake-record.txt");
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return values;
}

// The argument vector the stand-in received, argv[0] first.
inline std::vector<std::string> recordedArgv(const morvatest::MorvaServer &server) {
    std::vector<std::string> argv;
    for (const std::string &entry : recorded(server, "argv["))
        argv.push_back(entry.substr(entry.find("]=") + 2));
    return argv;
}

inline std::string recordedDescriptors(const morvatest::MorvaServer &server) {
    std::string text;
    for (const std::string &entry : recorded(server, "fd ")) text += "fd " + entry + "\n";
    return text;
}

// The connection's descriptor number as the server announced it (last connection).
inline std::string lastSocket(const std::string &console) {
    const std::string mark = "Abrindo socket secundario ";
    size_t at = console.rfind(mark);
    if (at == std::string::npos) return "?";
    at += mark.size();
    return console.substr(at, console.find('\n', at) - at);
}

// Every line of `lines` ({sock} standing for the connection's descriptor) occurs in console,
// in this order.
inline ::testing::AssertionResult linesInOrder(const std::string &console,
                                               const std::vector<std::string> &lines) {
    std::string sock = lastSocket(console);
    size_t from = 0;
    for (std::string line : lines) {
        for (size_t at; (at = line.find("{sock}")) != std::string::npos;) line.replace(at, 6, sock);
        size_t at = console.find(line, from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure()
                   << "missing (in order) '" << line << "' in console:\n"
                   << console;
        from = at + line.size();
    }
    return ::testing::AssertionSuccess();
}

// linesInOrder once the server has flushed them (it flushes its console before it accepts
// the next connection), or its failure after five seconds.
inline ::testing::AssertionResult consoleShows(const morvatest::MorvaServer &server,
                                               const std::vector<std::string> &lines) {
    ::testing::AssertionResult result = linesInOrder(server.console(), lines);
    for (int waited = 0; !result && waited < 5000; waited += 10) {
        usleep(10000);
        result = linesInOrder(server.console(), lines);
    }
    return result;
}

// One run of a program through the server: what the stand-in is told to do, the request, and
// everything that must come out of it.
struct ProgramCase {
    const char *what;
    std::string script;                // fake-script.sh: what the program does
    std::string path;                  // request path
    std::string bytes;                 // exactly what the client reads
    std::vector<std::string> console;  // console lines, in this order
    std::vector<std::string> argv;     // the program's argument vector; empty: it never ran
    std::string debug;                 // debug.txt afterwards
    std::string modprobe = FAKE_TOOL;  // program paths given to the server
    std::string comediConfig = FAKE_TOOL;
};

// Runs the case on a fresh server; the caller adds its own checks on the server afterwards.
inline void runProgramCase(morvatest::MorvaServer &server, const ProgramCase &c) {
    SCOPED_TRACE(c.what);
    startServer(server, c.modprobe, c.comediConfig);
    if (!c.script.empty()) server.writeFile("fake-script.sh", c.script);
    EXPECT_EQ(server.exchange(morvatest::request(c.path)), c.bytes);
    EXPECT_TRUE(consoleShows(server, c.console));
    EXPECT_EQ(server.readFile("debug.txt"), c.debug);
    if (c.argv.empty()) {
        EXPECT_FALSE(programRan(server));
        return;
    }
    EXPECT_EQ(recordedArgv(server), c.argv);
    EXPECT_EQ(recordedDescriptors(server), kOnlyConnection);
    EXPECT_EQ(recorded(server, "uid="), std::vector<std::string>{"0 euid=0"});
}

// Every case on a server of its own; a case without a reply never says "Message if ok".
inline void runProgramCases(const std::vector<ProgramCase> &cases) {
    for (const ProgramCase &c : cases) {
        morvatest::MorvaServer server;
        runProgramCase(server, c);
        if (c.bytes.find("HTTP/1.0") == std::string::npos) {
            EXPECT_EQ(server.console().find("Message if ok"), std::string::npos) << c.what;
        }
    }
}

// The child's start line and the server's line name the same two processes, child first.
// The formats are the server's own: the child's gives (child, server), the server's (server,
// child).
inline void expectStartLinesAgree(const morvatest::MorvaServer &server, const char *childFormat,
                                  const char *serverFormat) {
    std::string console = server.console();
    long serverPid = server.pid();
    std::string head = serverFormat;
    head.erase(head.rfind("%ld"));
    char line[256];
    snprintf(line, sizeof line, head.c_str(), serverPid);
    size_t at = console.find(line);
    ASSERT_NE(at, std::string::npos) << console;
    long childPid = atol(console.c_str() + at + strlen(line));
    EXPECT_GT(childPid, 0);
    EXPECT_NE(childPid, serverPid);
    snprintf(line, sizeof line, serverFormat, serverPid, childPid);
    size_t serverAt = console.find(line);
    snprintf(line, sizeof line, childFormat, childPid, serverPid);
    size_t childAt = console.find(line);
    ASSERT_NE(serverAt, std::string::npos) << console;
    ASSERT_NE(childAt, std::string::npos) << console;
    EXPECT_LT(childAt, serverAt);
}

// A request refused before any program starts: what the client reads and the console line.
struct Refusal {
    std::string path;
    std::string bytes;
    std::string console;
};

inline void expectRefusals(const std::vector<Refusal> &cases) {
    morvatest::MorvaServer server;
    startServer(server);
    server.writeFile("fake-script.sh", "exit 0\n");
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(server.exchange(morvatest::request(c.path)), c.bytes);
        EXPECT_TRUE(consoleShows(server, {c.console}));
    }
    EXPECT_FALSE(programRan(server));
    EXPECT_EQ(server.console().find("hild process start"), std::string::npos);
    EXPECT_EQ(server.console().find("Arguments:"), std::string::npos);
    EXPECT_EQ(server.readFile("debug.txt"), "");
}

// The table removed under a running server: the next request that reads it ends the server.
inline void expectTableLossEndsServer(morvatest::MorvaServer &server, const std::string &path) {
    ASSERT_EQ(unlink((server.dir() + "/comedi-driver.conf").c_str()), 0);
    EXPECT_EQ(server.exchange(morvatest::request(path)), "");
    EXPECT_EQ(server.waitExit(), 13);
    EXPECT_EQ(server.errors(),
              "No such file or directory: comedi config file failure: comedi-driver.conf\n");
}

}  // namespace setuptest
