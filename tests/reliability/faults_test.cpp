// Fault cases of the running server: its three files missing, unwritable or replaced, a client
// that resets while a set-up program is still writing, programs that never start, and a fork
// that fails. The server ends with status 13 only where its files or fork fail; everything else
// leaves it serving.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "morva_server.h"
#include "reliability_support.h"

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;

namespace {

const char kTable[] = "boardA:modA:modelA\nbspew:modspew:modelspew\n";
const char kMaxdata[] = "comedi_get_maxdata/0/0/0/";

void useFakePrograms(MorvaServer &srv) {
    std::string fake = reliability::fakeProgram();
    srv.args = {"--simulate", "--modprobe", fake, "--comedi-config", fake};
}

std::string path(const MorvaServer &srv, const std::string &name) { return srv.dir() + "/" + name; }

// The server answers a device request (after opening the device).
void expectServing(MorvaServer &srv) {
    EXPECT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
    EXPECT_EQ(-1, srv.waitExit(0));
}

// The request gets no reply and the server ends with 13 after the given line on standard error.
void expectExit13(MorvaServer &srv, const std::string &requestPath, const std::string &errorLine) {
    EXPECT_EQ("", srv.exchange(request(requestPath)));
    EXPECT_EQ(13, srv.waitExit(5000));
    EXPECT_NE(std::string::npos, srv.errors().find(errorLine)) << srv.errors();
}

TEST(TrafficLogFaults, AtStartTheServerEndsWith13BeforeListening) {
    struct Case {
        const char *what;
        bool unprivileged;
        const char *error;
    } cases[] = {
        {"directory", false, "Is a directory: server log file failure: log.txt.\n"},
        {"read-only file", true, "Permission denied: server log file failure: log.txt.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MorvaServer srv;
        if (c.unprivileged) {
            reliability::runUnprivileged(srv);
            srv.writeFile("log.txt", "", 0444);
        } else {
            ASSERT_EQ(0, mkdir(path(srv, "log.txt").c_str(), 0755));
        }
        EXPECT_FALSE(srv.start());
        EXPECT_EQ(13, srv.waitExit(5000));
        EXPECT_EQ(c.error, srv.errors());
        EXPECT_EQ(std::string::npos, srv.console().find("waiting calls"));
    }
}

// The main loop keeps its own handle; the reply writer opens the file for every reply.
TEST(TrafficLogFaults, UnusableWhileRunningEndsTheServerAtTheNextReplyOnly) {
    struct Case {
        const char *what;
        bool unprivileged;
        const char *error;
    } cases[] = {
        {"made read-only", true, "Permission denied: server log file failure: log.txt.\n"},
        {"replaced by a directory", false, "Is a directory: server log file failure: log.txt.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MorvaServer srv;
        if (c.unprivileged) reliability::runUnprivileged(srv);
        ASSERT_TRUE(srv.start()) << srv.errors();
        expectServing(srv);
        std::string log = path(srv, "log.txt");
        if (c.unprivileged) {
            ASSERT_EQ(0, chmod(log.c_str(), 0444));
        } else {
            ASSERT_EQ(0, rename(log.c_str(), path(srv, "old-log.txt").c_str()));
            ASSERT_EQ(0, mkdir(log.c_str(), 0755));
        }
        // A rejected request writes no reply, so nothing ends yet.
        EXPECT_EQ("", srv.exchange("POST /x"));
        EXPECT_TRUE(srv.waitConsole("morva: invalid string"));
        EXPECT_EQ(-1, srv.waitExit(100));

        expectExit13(srv, kMaxdata, c.error);
        EXPECT_NE(std::string::npos, srv.console().find("Erro no log.txt\n"));
        // The request itself was still logged through the main loop's handle.
        std::string kept = srv.readFile(c.unprivileged ? "log.txt" : "old-log.txt");
        EXPECT_NE(std::string::npos, kept.find("~" + request(kMaxdata))) << kept;
        EXPECT_EQ(4, morvatest::countOf(kept, "IN~"));
        EXPECT_EQ(2, morvatest::countOf(kept, "OUT~"));
    }
}

TEST(TrafficLogFaults, RemovedOrReplacedWhileRunningTheServerGoesOn) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        MorvaServer srv;
        ASSERT_TRUE(srv.start()) << srv.errors();
        expectServing(srv);
        std::string log = path(srv, "log.txt");
        if (replace) {
            srv.writeFile("new-log.txt", "rotated\n");
            ASSERT_EQ(0, rename(path(srv, "new-log.txt").c_str(), log.c_str()));
        } else {
            ASSERT_EQ(0, unlink(log.c_str()));
        }
        expectServing(srv);
        // Requests and replies both go to the file now under the name.
        std::string now = srv.readFile("log.txt");
        EXPECT_EQ(replace ? 0u : std::string::npos, now.find("rotated\n"));
        EXPECT_EQ(2, morvatest::countOf(now, "OUT~"));
        EXPECT_EQ(2, morvatest::countOf(now, "IN~"));
    }
}

TEST(DebugFileFaults, UnusableEndsTheServerAtTheNextExecutedRequest) {
    struct Case {
        const char *what;
        bool unprivileged;
        bool whileRunning;
        const char *error;
    } cases[] = {
        {"a directory from the start", false, false,
         "Is a directory: server debug file failure: debug.txt.\n"},
        {"made read-only while running", true, true,
         "Permission denied: server debug file failure: debug.txt.\n"},
        {"replaced by a directory while running", false, true,
         "Is a directory: server debug file failure: debug.txt.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MorvaServer srv;
        if (c.unprivileged) reliability::runUnprivileged(srv);
        std::string debug = path(srv, "debug.txt");
        if (!c.whileRunning) {
            ASSERT_EQ(0, mkdir(debug.c_str(), 0755));
        }
        ASSERT_TRUE(srv.start()) << srv.errors();
        if (c.whileRunning) {
            expectServing(srv);
            if (c.unprivileged) {
                ASSERT_EQ(0, chmod(debug.c_str(), 0444));
            } else {
                ASSERT_EQ(0, unlink(debug.c_str()));
                ASSERT_EQ(0, mkdir(debug.c_str(), 0755));
            }
        }
        // The tokeniser's refusals never reach the executor, so they never open the file.
        EXPECT_EQ("", srv.exchange("GET /open/0"));
        EXPECT_TRUE(srv.waitConsole("morva: there must be a valid comedi function"));
        EXPECT_EQ(-1, srv.waitExit(100));
        expectExit13(srv, kMaxdata, c.error);
    }
}

TEST(DebugFileFaults, RemovedOrReplacedWhileRunningTheServerGoesOn) {
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    expectServing(srv);
    ASSERT_EQ(0, unlink(path(srv, "debug.txt").c_str()));
    expectServing(srv);
    struct stat st {};
    EXPECT_EQ(0, stat(path(srv, "debug.txt").c_str(), &st));
    srv.writeFile("debug.txt", "left over\n");
    expectServing(srv);
    EXPECT_EQ("", srv.readFile("debug.txt"));
}

TEST(DriverTableFaults, MissingOrUnreadableEndsTheServerAtTheNextSetUpRequest) {
    struct Case {
        const char *what;
        const char *requestPath;
        bool unprivileged;
        bool whileRunning;  // made unusable after a first set-up request
        const char *error;
    } cases[] = {
        {"missing from the start, module loading", "comedi_modprobe/-v/boardA/", false, false,
         "No such file or directory: comedi config file failure: comedi-driver.conf\n"},
        {"missing from the start, device configuration", "comedi_config/-v/0/boardA/", false, false,
         "No such file or directory: comedi config file failure: comedi-driver.conf\n"},
        {"removed while running", "comedi_config/-v/0/boardA/", false, true,
         "No such file or directory: comedi config file failure: comedi-driver.conf\n"},
        {"made unreadable while running", "comedi_config/-v/0/boardA/", true, true,
         "Permission denied: comedi config file failure: comedi-driver.conf\n"},
        // Opens, but cannot be read.
        {"replaced by a directory while running", "comedi_config/-v/0/boardA/", false, true,
         "Is a directory: comedi config file failure: comedi-driver.conf\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MorvaServer srv;
        useFakePrograms(srv);
        if (c.unprivileged) reliability::runUnprivileged(srv);
        std::string table = path(srv, "comedi-driver.conf");
        if (c.whileRunning) srv.writeFile("comedi-driver.conf", kTable);
        ASSERT_TRUE(srv.start()) << srv.errors();
        // Device requests never look at the table.
        expectServing(srv);
        if (c.whileRunning) {
            EXPECT_EQ("fake: comedi_config modelA\n" + framed('0', "Device modelA configured."),
                      srv.exchange(request("comedi_config/-v/0/boardA/")));
            ASSERT_EQ(0, c.unprivileged ? chmod(table.c_str(), 0) : unlink(table.c_str()));
            if (std::string(c.what).find("directory") != std::string::npos) {
                ASSERT_EQ(0, mkdir(table.c_str(), 0755));
            }
        }
        expectExit13(srv, c.requestPath, c.error);
        // The lookup comes before any child process.
        EXPECT_EQ(c.whileRunning ? 1u : 0u,
                  reliability::fakeRuns(srv.readFile("fake-record.txt")).size());
    }
}

TEST(DriverTableFaults, ReplacedWhileRunningTheNextRequestReadsTheNewTable) {
    MorvaServer srv;
    useFakePrograms(srv);
    srv.writeFile("comedi-driver.conf", kTable);
    ASSERT_TRUE(srv.start()) << srv.errors();
    EXPECT_EQ("fake: comedi_config modelA\n" + framed('0', "Device modelA configured."),
              srv.exchange(request("comedi_config/-v/0/boardA/")));
    srv.writeFile("new.conf", "boardA:modB:modelB\n");
    ASSERT_EQ(0, rename(path(srv, "new.conf").c_str(), path(srv, "comedi-driver.conf").c_str()));
    EXPECT_EQ("fake: modprobe modB\n" + framed('0', "Driver modB configured."),
              srv.exchange(request("comedi_modprobe/-v/boardA/")));
    EXPECT_EQ("fake: comedi_config modelB\n" + framed('0', "Device modelB configured."),
              srv.exchange(request("comedi_config/-v/0/boardA/")));
    expectServing(srv);
}

// The program writes far more than the connection holds; the client reads a little and resets.
// The program then ends on the broken connection (by SIGPIPE, or by its write failing), the
// server collects it, and goes on.
TEST(ProgramFaults, ClientResetDuringProgramOutputLeavesTheServerServing) {
    for (const char *path : {"comedi_modprobe/-v/bspew/", "comedi_config/-v/0/bspew/"}) {
        SCOPED_TRACE(path);
        MorvaServer srv;
        useFakePrograms(srv);
        srv.writeFile("comedi-driver.conf", kTable);
        ASSERT_TRUE(srv.start()) << srv.errors();
        std::string got = reliability::readSomeAndReset(srv.port(), request(path), 8192);
        EXPECT_EQ(0u, got.find("fake: a long line of program output"));
        expectServing(srv);
        EXPECT_TRUE(reliability::childrenOf(srv.pid()).empty());
        std::string console = reliability::settledConsole(srv);
        bool signalled = console.find("Signal : 13") != std::string::npos;
        bool exited = console.find("Exit:  141\n") != std::string::npos ||
                      console.find("Exit: 141\n") != std::string::npos ||
                      console.find("Exit:  4\n") != std::string::npos ||
                      console.find("Exit: 4\n") != std::string::npos;
        EXPECT_TRUE(signalled || exited) << console;
        // The failure reply to a connection that is gone is still recorded.
        reliability::LogCounts log = reliability::countLogRecords(srv.readFile("log.txt"));
        EXPECT_EQ(morvatest::countOf(console, "server:fechando socket secundario "), log.out);
        EXPECT_EQ(3, log.out);
        EXPECT_EQ(4, log.in);  // with the rejected request that settled the console
    }
}

TEST(ProgramFaults, ProgramThatNeverStartsGetsTheStartFailureLineAndAFailureReply) {
    struct Case {
        const char *what;
        const char *program;  // written into the working directory with `mode`, or not at all
        mode_t mode;
        const char *why;  // the system's text for the failed start
    } cases[] = {
        {"missing", nullptr, 0, "No such file or directory"},
        {"not executable", "program", 0644, "Permission denied"},
        {"a directory", "program", 0, "Permission denied"},
        {"not a program", "program", 0755, "Exec format error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MorvaServer srv;
        std::string program = path(srv, "program");
        if (c.program != nullptr && c.mode == 0) {
            ASSERT_EQ(0, mkdir(program.c_str(), 0755));
        } else if (c.program != nullptr) {
            srv.writeFile("program", "\x7f" "ELF but no program at all", c.mode);
        }
        srv.args = {"--simulate", "--modprobe", program, "--comedi-config", program};
        srv.writeFile("comedi-driver.conf", kTable);
        ASSERT_TRUE(srv.start()) << srv.errors();
        EXPECT_EQ("server: Modprobe execution error. Check sent messages\n" +
                      framed('1', std::string("Driver modA could not be loaded. (modprobe could "
                                              "not be started: ") + c.why + ")"),
                  srv.exchange(request("comedi_modprobe/-v/boardA/")));
        EXPECT_EQ("server: comedi_config error. Check messages sent to client\n" +
                      framed('1', std::string("Device modelA not configured. (comedi_config "
                                              "could not be started: ") + c.why + ")"),
                  srv.exchange(request("comedi_config/-v/0/boardA/")));
        expectServing(srv);
        EXPECT_TRUE(reliability::childrenOf(srv.pid()).empty());
        EXPECT_EQ(4, reliability::countLogRecords(srv.readFile("log.txt")).out);
        // Each child ended with a failure status of its own.
        std::string console = reliability::settledConsole(srv);
        EXPECT_TRUE(std::regex_search(console, std::regex("\nExit:  [1-9][0-9]*\n"))) << console;
        EXPECT_TRUE(std::regex_search(console, std::regex("\nExit: [1-9][0-9]*\n"))) << console;
    }
}

// A user id of its own, so that its process limit counts the server alone.
TEST(ProgramFaults, ForkThatFailsEndsTheServerWith13) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server under a fresh user id";
    MorvaServer srv;
    useFakePrograms(srv);
    srv.writeFile("comedi-driver.conf", kTable);
    reliability::runUnprivileged(srv, "64917");
    srv.prefix.insert(srv.prefix.begin(), {"prlimit", "--nproc=1"});
    // In a sanitizer build the leak check at exit needs a thread of its own, which the limit
    // refuses too; it is not what this test is about.
    const char *asan = getenv("ASAN_OPTIONS");
    srv.prefix.insert(srv.prefix.begin(),
                      {"env", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"});
    ASSERT_TRUE(srv.start()) << srv.errors();
    expectServing(srv);
    expectExit13(srv, "comedi_config/-v/0/boardA/",
                 "Resource temporarily unavailable: Failed to fork()\n");
    EXPECT_EQ("", srv.readFile("fake-record.txt"));
}

}  // namespace
