// Hostile and clumsy peers, and the host's bad days, against the real server: silent and dripping
// clients, split and oversized requests, forged line feeds, a descriptor limit, FIFOs in place of
// the server's files, a full disk, rotation, and set-up programs that hang, leave a process
// behind, or lose their client. For each: what other clients see meanwhile, what the client gets,
// what the log holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_replies.h"
#include "morva_server.h"
#include "reliability_support.h"

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;

namespace {

using Clock = std::chrono::steady_clock;

const char kMaxdata[] = "comedi_get_maxdata/0/0/0/";

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string path(const MorvaServer &srv, const std::string &name) { return srv.dir() + "/" + name; }

void sendAll(int fd, const std::string &text) {
    for (size_t at = 0; at < text.size();) {
        ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// Keep-alive requests on one open connection.
std::string keepAlive(const std::string &path) {
    return "GET /" + path + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
}

// Reads from fd until `count` replies of a session have come whole (each ends with its body of
// Content-Length bytes) or timeoutMs pass; the replies' bodies, in order.
std::vector<std::string> sessionBodies(int fd, size_t count, int timeoutMs) {
    std::vector<std::string> bodies;
    std::string got;
    Clock::time_point start = Clock::now();
    char chunk[4096];
    while (bodies.size() < count && msSince(start) < timeoutMs) {
        size_t headEnd = got.find("\r\n\r\n");
        size_t at = got.find("Content-Length: ");
        if (headEnd != std::string::npos && at < headEnd) {
            size_t length = strtoul(got.c_str() + at + 16, nullptr, 10);
            if (got.size() >= headEnd + 4 + length) {
                bodies.push_back(got.substr(headEnd + 4, length));
                got.erase(0, headEnd + 4 + length);
                continue;
            }
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return bodies;
}

// Reads until the server closes or timeoutMs pass; `closed` says which.
std::string readUntilClosed(int fd, int timeoutMs, bool *closed) {
    std::string got;
    *closed = false;
    Clock::time_point start = Clock::now();
    char chunk[4096];
    while (msSince(start) < timeoutMs) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            got.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            *closed = true;
            break;
        }
    }
    return got;
}

// While a misbehaving peer does its worst in another thread, well-behaved clients keep being
// served, each within `boundMs`; returns how many were served.
int serveWhile(MorvaServer &srv, const std::atomic<bool> &done, long boundMs) {
    int served = 0;
    while (!done) {
        Clock::time_point start = Clock::now();
        EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
        EXPECT_LT(msSince(start), boundMs);
        ++served;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return served;
}

struct Misbehaviour {
    const char *what;
    // Runs against the port; returns what the peer received, after the server closed or 4 s.
    std::string (*act)(int port, bool *closed);
    std::string reply;        // what the peer must have received
    const char *consoleLine;  // printed about it (empty: none)
    int requests;             // IN records it leaves
};

std::string silent(int port, bool *closed) {
    int fd = morvatest::connectLoopback(port);
    std::string got = readUntilClosed(fd, 4000, closed);
    close(fd);
    return got;
}

// A request that would take 1.6 s at one byte every 40 ms.
std::string drippingRequest(int port, bool *closed) {
    int fd = morvatest::connectLoopback(port);
    std::string text = request(kMaxdata);
    for (char c : text) {
        if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::string got = readUntilClosed(fd, 4000, closed);
    close(fd);
    return got;
}

std::string paddedToFull() {
    std::string text = request(kMaxdata);
    text.resize(1023, ' ');
    return text;
}

// A full request, then one more byte every 40 ms for ever: the excess is dropped for at most a
// second, then the request is served.
std::string fullThenDripping(int port, bool *closed) {
    int fd = morvatest::connectLoopback(port);
    sendAll(fd, paddedToFull());
    std::string got;
    Clock::time_point start = Clock::now();
    *closed = false;
    while (msSince(start) < 4000 && !*closed) {
        send(fd, "x", 1, MSG_NOSIGNAL);
        got += readUntilClosed(fd, 40, closed);
    }
    close(fd);
    return got;
}

// A full request, then megabytes as fast as they go.
std::string fullThenFlood(int port, bool *closed) {
    int fd = morvatest::connectLoopback(port);
    sendAll(fd, paddedToFull());
    std::string junk(64 * 1024, 'j');
    std::string got;
    Clock::time_point start = Clock::now();
    *closed = false;
    while (msSince(start) < 4000 && !*closed) {
        if (send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN)
            break;
        got += readUntilClosed(fd, 5, closed);
    }
    if (!*closed) got += readUntilClosed(fd, 2000, closed);
    close(fd);
    return got;
}

TEST(HostilePeers, NoPeerHoldsTheOthers) {
    const Misbehaviour cases[] = {
        {"silent", silent, "", "closed: no complete request within 1 s (0 bytes received)\n", 0},
        {"dripping an incomplete request", drippingRequest, "",
         "closed: no complete request within 1 s (", 0},
        {"full request, then dripping", fullThenDripping, framed('0', "65535"), "", 1},
        {"full request, then a flood", fullThenFlood, "", "", 1},
    };
    for (const Misbehaviour &c : cases) {
        SCOPED_TRACE(c.what);
        MorvaServer srv;
        srv.args = {"--simulate", "--read-timeout", "1"};
        ASSERT_TRUE(srv.start()) << srv.errors();
        ASSERT_EQ(framed('0', "Comedi input opened successfully"),
                  srv.exchange(request("comedi_open/0/")));
        std::atomic<bool> done{false};
        std::string got;
        bool closed = false;
        std::thread peer([&] {
            got = c.act(srv.port(), &closed);
            done = true;
        });
        int served = serveWhile(srv, done, 300);
        peer.join();
        EXPECT_GT(served, 5);
        EXPECT_TRUE(closed) << "the server never ended the peer's connection";
        if (c.act == fullThenFlood) {
            // Whether the reply survives the flood's unread bytes is up to the network; what
            // was received was capped.
            EXPECT_TRUE(got.empty() || got == framed('0', "65535")) << got;
            srv.waitIdle();
            std::string console = srv.console();
            const std::string counted = "morva: number of bytes received: ";
            long long bytes = 0;  // the flood's count is the largest
            for (size_t at = console.find(counted); at != std::string::npos;
                 at = console.find(counted, at + 1))
                bytes = std::max(bytes, atoll(console.c_str() + at + counted.size()));
            EXPECT_GE(bytes, 1023);
            EXPECT_LE(bytes, 1023 + (1 << 20) + 64 * 1024);
        } else {
            EXPECT_EQ(c.reply, got);
        }
        if (*c.consoleLine) {
            EXPECT_TRUE(srv.waitConsole(c.consoleLine)) << srv.console();
        }
        // Every record of the log is whole, and a peer that never completed a request has none.
        std::vector<reliability::LogRecord> records;
        std::string error;
        EXPECT_TRUE(reliability::parseTrafficLog(srv.readFile("log.txt"), records, error)) << error;
        int ins = 0;
        for (const auto &r : records) ins += r.in ? 1 : 0;
        EXPECT_EQ(served + 1 + c.requests, ins);
    }
}

// A request that arrives in pieces is served as the whole line; one without a line end is served
// once the client pauses.
TEST(HostilePeers, SplitRequestsAreServedWhole) {
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    int fd = morvatest::connectLoopback(srv.port());
    sendAll(fd, "GET /comedi_data_write/0/1/0/0/6");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    sendAll(fd, "5535 HTTP/1.1");
    EXPECT_EQ(framed('0', "Data was written successfully"), morvatest::readToEnd(fd));
    close(fd);
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request("comedi_data_read/0/1/0/0")));

    // "HTTP/1." is not yet a version: the line is complete with its last digit.
    fd = morvatest::connectLoopback(srv.port());
    sendAll(fd, "GET /comedi_data_write/0/1/0/0/100 HTTP/1.");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    sendAll(fd, "1");
    EXPECT_EQ(framed('0', "Data was written successfully"), morvatest::readToEnd(fd));
    close(fd);

    // No version and no line end: served after the client's pause, not before.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(framed('0', "100"), srv.exchange("GET /comedi_data_read/0/1/0/0"));
    EXPECT_GE(msSince(start), 150);
}

// A request full of line feeds makes exactly one IN record, which gives the request back
// byte for byte once its escapes are undone; the reply makes one OUT record.
TEST(LogRecords, ForgedLineFeedsMakeOneRecordEach) {
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    const std::string forged =
        "GET /comedi_get_n_subdevices/0\nOUT~Mon Jan  1 00:00:00 2024\n~HTTP/1.0 200 OK\n\n0\n\n"
        "forged\nIN~6.6.6.6~Mon Jan  1 00:00:00 2024\n~GET /x\\y\r\x01\x7f\xe9 HTTP/1.1";
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    EXPECT_EQ(framed('0', "3"), srv.exchange(forged));
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
    std::string log = srv.readFile("log.txt");
    std::vector<reliability::LogRecord> records;
    std::string error;
    ASSERT_TRUE(reliability::parseTrafficLog(log, records, error)) << error << "\n" << log;
    ASSERT_EQ(6u, records.size()) << log;
    EXPECT_EQ("127.0.0.1", records[2].address);
    EXPECT_EQ(forged, reliability::unescapeLogText(records[2].text));
    EXPECT_NE(std::string::npos, records[2].text.find("\\nOUT~Mon Jan  1 00:00:00 2024\\n~")) << log;
    EXPECT_NE(std::string::npos, records[2].text.find("x\\\\y\\r\\x01\\x7F\xe9")) << log;
    // Ordinary requests are written byte for byte.
    EXPECT_EQ(request(kMaxdata), records[4].text);
    // A token echoed in a reply does not break the reply's record either.
    EXPECT_EQ(framed('1', "comedi_data_write: data '1\\r\\n2' is not a number"),
              srv.exchange(request("comedi_data_write/0/1/0/0/1\r\n2")));
    ASSERT_TRUE(reliability::parseTrafficLog(srv.readFile("log.txt"), records, error)) << error;
    EXPECT_EQ("HTTP/1.0 200 OK\n\n1\n\ncomedi_data_write: data '1\\\\r\\\\n2' is not a number",
              records.back().text);
}

// Renamed away (as logrotate does), both records of the next request go to a new log.txt; a
// change the server cannot see (a file mounted over the name) is taken up on SIGHUP.
TEST(LogRecords, RotationAndSighup) {
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    EXPECT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    srv.waitIdle();
    ASSERT_EQ(0, rename(path(srv, "log.txt").c_str(), path(srv, "log.1").c_str()));
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
    std::string rotated = srv.readFile("log.1");
    std::string now = srv.readFile("log.txt");
    EXPECT_EQ(1, morvatest::countOf(rotated, "IN~"));
    EXPECT_EQ(1, morvatest::countOf(rotated, "OUT~"));
    EXPECT_EQ(1, morvatest::countOf(now, "IN~")) << now;
    EXPECT_EQ(1, morvatest::countOf(now, "OUT~")) << now;

    srv.writeFile("mounted.txt", "");
    if (mount(path(srv, "mounted.txt").c_str(), path(srv, "log.txt").c_str(), nullptr, MS_BIND,
              nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
    srv.waitIdle();
    EXPECT_EQ("", srv.readFile("mounted.txt"));  // unseen: still the file under the mount
    kill(srv.pid(), SIGHUP);
    EXPECT_TRUE(srv.waitConsole("morva: SIGHUP: log.txt and debug.txt are opened again"));
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
    std::string mounted = srv.readFile("mounted.txt");
    umount2(path(srv, "log.txt").c_str(), MNT_DETACH);
    EXPECT_EQ(1, morvatest::countOf(mounted, "IN~")) << mounted;
    EXPECT_EQ(1, morvatest::countOf(mounted, "OUT~")) << mounted;
}

// A log renamed or removed between two requests of a session, or between two requests on one
// connection while another connection is being read, is replaced at the next request.
TEST(LogRecords, RotationBetweenTheRequestsOfASession) {
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    EXPECT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    srv.waitIdle();
    ASSERT_EQ(0, rename(path(srv, "log.txt").c_str(), path(srv, "log.opened").c_str()));
    int fd = reliability::connectTo(srv.port());
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 3; ++round) {
        sendAll(fd, keepAlive(kMaxdata));
        ASSERT_EQ(std::vector<std::string>{"0\n\n65535"}, sessionBodies(fd, 1, 3000)) << round;
        std::string old = "log." + std::to_string(round);
        if (round == 2)
            ASSERT_EQ(0, unlink(path(srv, "log.txt").c_str()));
        else
            ASSERT_EQ(0, rename(path(srv, "log.txt").c_str(), path(srv, old).c_str()));
    }
    sendAll(fd, keepAlive(kMaxdata));
    ASSERT_EQ(std::vector<std::string>{"0\n\n65535"}, sessionBodies(fd, 1, 3000));
    close(fd);
    srv.waitIdle();
    for (const char *name : {"log.0", "log.1", "log.txt"}) {
        std::string log = srv.readFile(name);
        EXPECT_EQ(1, morvatest::countOf(log, "IN~")) << name << ":\n" << log;
        EXPECT_EQ(1, morvatest::countOf(log, "OUT~")) << name << ":\n" << log;
    }
}

// A server whose working directory is a 16 KiB file system, so that its traffic log runs out of
// room; the device is opened.
class SmallDisk : public ::testing::Test {
   protected:
    void SetUp() override {
        disk = path(srv, "disk");
        ASSERT_EQ(0, mkdir(disk.c_str(), 0777));
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        mounted = true;
        srv.prefix = {"/bin/sh", "-c", "cd disk && exec \"$@\"", "sh"};
        ASSERT_TRUE(srv.start()) << srv.errors();
        ASSERT_EQ(framed('0', "Comedi input opened successfully"),
                  srv.exchange(request("comedi_open/0/")));
    }
    void TearDown() override {
        srv.stop();
        if (mounted) umount2(disk.c_str(), MNT_DETACH);
    }
    MorvaServer srv;
    std::string disk;
    bool mounted = false;
};

// On a full disk a record is written whole or not at all; each run of losses is said on standard
// error, replies go on, and once there is room again the records are whole again.
TEST_F(SmallDisk, FullDiskLosesWholeRecordsAndSaysSo) {
    {
        // Leaves less room than two big records take.
        std::ofstream filler(disk + "/filler", std::ios::binary);
        filler << std::string(16 * 1024 - 4096 - 1500, 'f');
    }
    std::string big = request(kMaxdata);
    big.resize(1000, ' ');
    for (int i = 0; i < 8; ++i) EXPECT_EQ(framed('0', "65535"), srv.exchange(big)) << i;
    srv.waitIdle();
    // Each run of lost records is said once, when it starts, and its end once, with the count:
    // a disk that takes the short OUT records but not the long IN ones makes short runs.
    std::istringstream lines(srv.errors());
    std::string line;
    int said = 0;
    while (std::getline(lines, line)) {
        bool starts = line == "morva: log.txt: IN record lost: No space left on device";
        bool ends = line.rfind("morva: log.txt: records are written again; ", 0) == 0;
        EXPECT_TRUE(said % 2 == 0 ? starts : ends) << srv.errors();
        ++said;
    }
    EXPECT_GE(said, 1);
    ASSERT_EQ(0, unlink((disk + "/filler").c_str()));
    EXPECT_EQ(framed('0', "65535"), srv.exchange(big));
    srv.waitIdle();
    EXPECT_NE(std::string::npos, srv.errors().find("morva: log.txt: records are written again; "))
        << srv.errors();
    std::string log = srv.readFile("disk/log.txt");
    std::vector<reliability::LogRecord> records;
    std::string error;
    EXPECT_TRUE(reliability::parseTrafficLog(log, records, error)) << error;
    ASSERT_GE(records.size(), 4u);
    EXPECT_TRUE(records[records.size() - 2].in);
    EXPECT_EQ(big, records[records.size() - 2].text);
    EXPECT_EQ(framed('0', "65535"), records.back().text);
}

// A session's pipelined requests are logged in their order, IN and OUT records alternating, and
// written together: on a disk that runs full, each record is still whole or missing, the losses
// are said, every reply still comes, and once there is room the records are whole again.
TEST_F(SmallDisk, PipelinedRequestsAreLoggedWholeAndInOrder) {
    int fd = reliability::connectTo(srv.port());
    ASSERT_GE(fd, 0);
    // Each request padded with a header to about 600 bytes; each writes a value and reads it back.
    auto pipeline = [](int first, int count) {
        std::string burst;
        for (int i = first; i < first + count; ++i) {
            std::string pad = "X-Pad: " + std::string(500, 'p') + "\r\n";
            burst += "GET /comedi_data_write/0/1/0/0/" + std::to_string(i) +
                     " HTTP/1.1\r\nConnection: keep-alive\r\n" + pad + "\r\n";
            burst += keepAlive("comedi_data_read/0/0/0/0");
        }
        return burst;
    };
    auto expectedBodies = [](int first, int count) {
        std::vector<std::string> bodies;
        for (int i = first; i < first + count; ++i) {
            bodies.push_back("0\n\nData was written successfully");
            bodies.push_back("0\n\n" + std::to_string(i));
        }
        return bodies;
    };
    sendAll(fd, pipeline(100, 4));
    ASSERT_EQ(expectedBodies(100, 4), sessionBodies(fd, 8, 5000));
    srv.waitIdle();
    std::vector<reliability::LogRecord> records;
    std::string error;
    ASSERT_TRUE(reliability::parseTrafficLog(srv.readFile("disk/log.txt"), records, error)) << error;
    ASSERT_EQ(2u + 16u, records.size());
    for (size_t i = 2; i < records.size(); ++i) {
        EXPECT_EQ(i % 2 == 0, records[i].in) << i;
        if (!records[i].in) {
            std::string body = expectedBodies(100, 4)[(i - 3) / 2];
            EXPECT_EQ(body, records[i].text.substr(records[i].text.size() - body.size())) << i;
        }
    }
    EXPECT_NE(std::string::npos, records[2].text.find("comedi_data_write/0/1/0/0/100 HTTP/1.1\\r\\n"));
    {
        std::ofstream filler(disk + "/filler", std::ios::binary);
        filler << std::string(16 * 1024 - 4096 - 2500, 'f');
    }
    sendAll(fd, pipeline(200, 6));
    EXPECT_EQ(expectedBodies(200, 6), sessionBodies(fd, 12, 5000));
    srv.waitIdle();
    EXPECT_NE(std::string::npos, srv.errors().find(" record lost: No space left on device"))
        << srv.errors();
    ASSERT_EQ(0, unlink((disk + "/filler").c_str()));
    sendAll(fd, pipeline(300, 2));
    EXPECT_EQ(expectedBodies(300, 2), sessionBodies(fd, 4, 5000));
    close(fd);
    srv.waitIdle();
    EXPECT_NE(std::string::npos, srv.errors().find("morva: log.txt: records are written again; "))
        << srv.errors();
    records.clear();
    ASSERT_TRUE(reliability::parseTrafficLog(srv.readFile("disk/log.txt"), records, error)) << error;
    ASSERT_GE(records.size(), 8u);
    for (size_t i = records.size() - 8; i < records.size(); ++i)
        EXPECT_EQ((records.size() - i) % 2 == 0, records[i].in) << i;
    EXPECT_EQ("0\n\n301", records.back().text.substr(records.back().text.size() - 6));
}

// A FIFO in place of one of the server's files is refused as a file that cannot be used, without
// the server waiting in open() for a reader or writer.
TEST(ServerFiles, FifosAreRefusedWithoutBlocking) {
    struct Case {
        const char *file;
        bool atStart;
        const char *request;  // the request that uses the file
        const char *error;
    } cases[] = {
        {"log.txt", true, "", "No such device or address: server log file failure: log.txt.\n"},
        {"debug.txt", false, kMaxdata,
         "No such device or address: server debug file failure: debug.txt.\n"},
        {"comedi-driver.conf", false, "comedi_modprobe/-v/sim/",
         "Not a regular file: comedi config file failure: comedi-driver.conf\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        MorvaServer srv;
        if (c.atStart) {
            ASSERT_EQ(0, mkfifo(path(srv, c.file).c_str(), 0644));
            srv.handOver(c.file);
            Clock::time_point start = Clock::now();
            EXPECT_FALSE(srv.start());
            EXPECT_EQ(13, srv.waitExit(3000));
            EXPECT_LT(msSince(start), 3000);
        } else {
            ASSERT_TRUE(srv.start()) << srv.errors();
            ASSERT_EQ(framed('0', "Comedi input opened successfully"),
                      srv.exchange(request("comedi_open/0/")));
            srv.waitIdle();
            unlink(path(srv, c.file).c_str());
            ASSERT_EQ(0, mkfifo(path(srv, c.file).c_str(), 0644));
            srv.handOver(c.file);
            EXPECT_EQ("", srv.exchange(request(c.request)));
            EXPECT_EQ(13, srv.waitExit(3000));
        }
        EXPECT_EQ(c.error, srv.errors());
    }
}

long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = atol(field.c_str());
        if (i == 15) {
            stime = atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

int lowestFreeDescriptor(pid_t pid) {
    for (int fd = 0;; ++fd) {
        struct stat st;
        if (stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &st) != 0)
            return fd;
    }
}

// What changes the server's limits: prlimit, run as the user the server runs as (--user), since
// root may lack the capability to change another user's process (in a container, say).
std::string prlimitOf(const MorvaServer &srv) {
    std::string command = "prlimit --pid " + std::to_string(srv.pid()) + " --nofile=";
    struct passwd *pw = srv.testUser() != nullptr ? getpwnam(srv.testUser()) : nullptr;
    if (pw == nullptr) return command;
    return "setpriv --reuid=" + std::to_string(pw->pw_uid) + " --regid=" +
           std::to_string(pw->pw_gid) + " --clear-groups " + command;
}

// With no descriptor to spare, neither accepting nor a request's files spin or flood the
// console: the waiting clients are closed unanswered, the shortage is reported once, and serving
// resumes when the limit allows.
TEST(HostilePeers, DescriptorLimitNeitherSpinsNorFloods) {
    // A server waiting in accept holds the descriptor of its next connection already, so the
    // first client after the limit is always turned away for lack of one for its debug file; the
    // shortage is then said once, whichever call meets it next.
    struct Case {
        const char *what;
        bool served;  // a request was served before the limit
        int limit;    // relative to the lowest free descriptor
    } cases[] = {
        {"no descriptor for the connections", true, -1},
        {"none for the debug file", false, 1},
    };
    const std::string opened = framed('0', "Comedi input opened successfully");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MorvaServer srv;
        ASSERT_TRUE(srv.start()) << srv.errors();
        if (c.served) {
            ASSERT_EQ(opened, srv.exchange(request("comedi_open/0/")));
        }
        srv.waitIdle();
        std::string prlimit = prlimitOf(srv);
        int limit = lowestFreeDescriptor(srv.pid()) + c.limit;
        ASSERT_EQ(0, system((prlimit + std::to_string(limit) + ":").c_str()));
        long before = cpuTicks(srv.pid());
        for (int i = 0; i < 20; ++i) {
            Clock::time_point start = Clock::now();
            EXPECT_EQ("", srv.exchange(request("comedi_open/0/")));
            EXPECT_LT(msSince(start), 1000);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        long used = cpuTicks(srv.pid()) - before;
        EXPECT_LT(used, 30) << "clock ticks of the server while refused clients came and went";
        EXPECT_EQ("morva: debug.txt: Too many open files\n", srv.errors());
        ASSERT_EQ(0, system((prlimit + "1024:").c_str()));
        // The first client after the shortage is served.
        EXPECT_EQ(opened, srv.exchange(request("comedi_open/0/")));
        EXPECT_TRUE(srv.waitConsole("morva: accepting again; 20 connections were closed unanswered "
                                    "for lack of descriptors\n"))
            << srv.console();
    }
}

// A request with a header block that cannot run for lack of a descriptor is told to come back:
// 503 with Retry-After, where the plain protocol closes without a reply.
TEST(HostilePeers, RefusedForLoadAnHttpClientGets503) {
    MorvaServer srv;
    ASSERT_TRUE(srv.start()) << srv.errors();
    srv.waitIdle();
    std::string prlimit = prlimitOf(srv);
    ASSERT_EQ(0, system((prlimit + std::to_string(lowestFreeDescriptor(srv.pid()) + 1) + ":").c_str()));
    const std::string ask = "GET /comedi_open/0 HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(morvatest::httpReply(
                  503, "1\n\nmorva: the server has no descriptor free for this request; try again"),
              morvatest::dateless(srv.exchange(ask)));
    ASSERT_EQ(0, system((prlimit + "1024:").c_str()));
    EXPECT_EQ(morvatest::statusReply('0', "Comedi input opened successfully"),
              morvatest::dateless(srv.exchange(ask)));
}

// Set-up programs run with a deadline and cannot keep their client, or anyone else, waiting.
class SetUpPrograms : public ::testing::Test {
   protected:
    void start(const std::string &script, const std::vector<std::string> &extra = {}) {
        srv.writeFile("prog.sh", "#!/bin/sh\n" + script, 0755);
        srv.writeFile("comedi-driver.conf", "boardA:modA:modelA\n");
        srv.args = {"--simulate", "--modprobe", path(srv, "prog.sh"), "--comedi-config",
                    path(srv, "prog.sh")};
        srv.args.insert(srv.args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(srv.start()) << srv.errors();
        ASSERT_EQ(framed('0', "Comedi input opened successfully"),
                  srv.exchange(request("comedi_open/0/")));
    }
    bool processRuns(const std::string &marker) {
        // "[x]" keeps the pattern from matching the shell that runs pgrep.
        return system(("pgrep -f '[" + marker.substr(0, 1) + "]" + marker.substr(1) + "' >/dev/null").c_str()) == 0;
    }
    MorvaServer srv;
};

// A program that never ends is killed with everything it started; meanwhile other requests wait
// in line and are answered right after.
TEST_F(SetUpPrograms, OneThatHangsIsKilledWithItsProcessGroup) {
    start("sleep 31.5 &\nsleep 31.6\n", {"--setup-timeout", "1"});
    Clock::time_point start = Clock::now();
    std::string reply;
    std::thread client([&] { reply = srv.exchange(request("comedi_modprobe/-v/boardA/")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Clock::time_point queued = Clock::now();
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
    long waited = msSince(queued);
    client.join();
    EXPECT_EQ(framed('1', "Driver modA could not be loaded."), reply);
    EXPECT_GE(msSince(start), 900);
    EXPECT_LT(msSince(start), 3000);
    EXPECT_GE(waited, 500);  // in line behind the program, not refused
    EXPECT_TRUE(srv.waitConsole("still running after 1 s: its process group is killed\n"));
    EXPECT_TRUE(srv.waitConsole("Signal : 9\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(processRuns("sleep 31.5"));
    EXPECT_FALSE(processRuns("sleep 31.6"));
}

// A background process that keeps the connection open does not keep the client waiting.
TEST_F(SetUpPrograms, ABackgroundHolderDoesNotKeepTheClient) {
    start("sleep 3.25 &\necho started\nexit 0\n");
    Clock::time_point start = Clock::now();
    EXPECT_EQ("started\n" + framed('0', "Driver modA configured."),
              srv.exchange(request("comedi_modprobe/-v/boardA/")));
    EXPECT_LT(msSince(start), 2000);
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
    system("pkill -f 'sleep 3.25'");
}

// A session's requests that come while a program runs wait in line, without the server spinning
// on the connection meanwhile, and are answered in order right after it; the session goes on.
TEST_F(SetUpPrograms, SessionRequestsWaitInLineWithoutSpinning) {
    start("sleep 1.2\nexit 0\n");
    int fd = reliability::connectTo(srv.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, keepAlive("comedi_data_write/0/1/0/0/1234"));
    ASSERT_EQ(std::vector<std::string>{"0\n\nData was written successfully"},
              sessionBodies(fd, 1, 3000));
    std::string programReply;
    std::thread client(
        [&] { programReply = srv.exchange(request("comedi_modprobe/-v/boardA/")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = cpuTicks(srv.pid());
    sendAll(fd, keepAlive("comedi_data_read/0/0/0/0") + keepAlive("comedi_data_write/0/1/0/0/77"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sendAll(fd, keepAlive("comedi_data_read/0/0/0/0"));
    std::vector<std::string> bodies = sessionBodies(fd, 3, 5000);
    long used = cpuTicks(srv.pid()) - before;
    client.join();
    EXPECT_EQ(framed('0', "Driver modA configured."), programReply);
    EXPECT_EQ((std::vector<std::string>{"0\n\n1234", "0\n\nData was written successfully",
                                        "0\n\n77"}),
              bodies);
    EXPECT_LT(used, 30) << "clock ticks of the server while the session's requests waited";
    sendAll(fd, keepAlive("comedi_data_read/0/0/0/0"));
    EXPECT_EQ(std::vector<std::string>{"0\n\n77"}, sessionBodies(fd, 1, 3000));
    close(fd);
}

// A client that leaves while a root-run program still writes does not end the program half-way.
TEST_F(SetUpPrograms, AClientThatLeavesDoesNotInterruptTheProgram) {
    start("i=0\nwhile [ $i -lt 3000 ]; do echo \"line $i of a long program output\"; "
          "i=$((i+1)); done\ntouch finished\nexit 0\n");
    std::string got = reliability::readSomeAndReset(srv.port(), request("comedi_modprobe/-v/boardA/"), 64);
    EXPECT_EQ(0u, got.find("line 0 of a long program output\n"));
    EXPECT_TRUE(srv.waitConsole("Exit:  0\n", 10000)) << srv.console();
    EXPECT_EQ(std::string::npos, srv.console().find("Signal : 13"));
    struct stat st;
    EXPECT_EQ(0, stat(path(srv, "finished").c_str(), &st)) << "the program did not run to its end";
    EXPECT_EQ(framed('0', "65535"), srv.exchange(request(kMaxdata)));
}

// A child the server inherited (started before it by the same process) that ends while a
// set-up program runs is reaped and passed over.
TEST(Reaping, AnotherChildEndingDuringAProgramIsPassedOver) {
    MorvaServer srv;
    srv.writeFile("prog.sh", "#!/bin/sh\nsleep 0.6\nexit 0\n", 0755);
    srv.writeFile("comedi-driver.conf", "boardA:modA:modelA\n");
    srv.prefix = {"/bin/sh", "-c", "sleep 0.2 & exec \"$@\"", "sh"};
    srv.args = {"--simulate", "--modprobe", path(srv, "prog.sh"), "--comedi-config",
                path(srv, "prog.sh")};
    ASSERT_TRUE(srv.start()) << srv.errors();
    EXPECT_EQ(framed('0', "Driver modA configured."),
              srv.exchange(request("comedi_modprobe/-v/boardA/")));
    EXPECT_EQ(framed('0', "Device modelA configured."),
              srv.exchange(request("comedi_config/-v/0/boardA/")));
    EXPECT_EQ(-1, srv.waitExit(0));
    EXPECT_TRUE(reliability::childrenOf(srv.pid()).empty());
}

}  // namespace
