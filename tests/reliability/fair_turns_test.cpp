// Hostile peers of the main port, each with a plain client measured meanwhile from another
// loopback address (127.0.0.2, so that no per-peer rule catches the measurement): a session that
// pipelines without pause, one peer's 3,000 connections, and a flood of requests with bodies. For
// each the test prints what the plain client saw, the server's processor time and memory, and
// the outcome; what it checks is the order in which the server served them and who it served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

const std::string kMaxdataRequest = request("comedi_get_maxdata/0/0/0/");
const std::string kMaxdata = framed('0', "65535");

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string keepAlive(const std::string &path) {
    return "GET /" + path + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
}

sockaddr_in loopback(const char *address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// One plain exchange from 127.0.0.2 that gives up after timeoutMs: the reply ("" when nothing
// whole came in time) and how long it took.
struct Timed {
    std::string reply;
    double ms = 0;
};

Timed plainExchange(int port, int timeoutMs) {
    Timed t;
    Clock::time_point start = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from = loopback("127.0.0.2", 0), to = loopback("127.0.0.1", port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        close(fd);
        return t;
    }
    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    bool sent = false;
    while (msBetween(start, Clock::now()) < timeoutMs) {
        struct pollfd pfd = {fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
        if (poll(&pfd, 1, 10) <= 0) continue;
        if (!sent) {
            sent = send(fd, kMaxdataRequest.data(), kMaxdataRequest.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(kMaxdataRequest.size());
            if (!sent) break;
            continue;
        }
        char chunk[512];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            t.reply.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            t.ms = msBetween(start, Clock::now());
            close(fd);
            return t;
        }
        if (errno != EAGAIN && errno != EINTR) break;
    }
    close(fd);
    t.reply.clear();
    t.ms = msBetween(start, Clock::now());
    return t;
}

// The plain client's exchanges while `attacking` holds, one every 5 ms.
struct PlainClient {
    std::vector<Timed> exchanges;
    std::thread thread;

    void start(int port, const std::atomic<bool> &attacking) {
        thread = std::thread([this, port, &attacking] {
            while (attacking) {
                exchanges.push_back(plainExchange(port, 3000));
                if (exchanges.back().reply != kMaxdata) break;  // a failure ends the measurement
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void join() { thread.join(); }
    int served() const {
        return static_cast<int>(std::count_if(exchanges.begin(), exchanges.end(),
                                              [](const Timed &t) { return t.reply == kMaxdata; }));
    }
};

// The server's processor time and peak memory over an attack, printed with what the plain
// client saw and the outcome: one row of the table of hostile peers.
struct Measure {
    pid_t pid;
    long cpuStart;
    Clock::time_point start = Clock::now();
    explicit Measure(pid_t server) : pid(server), cpuStart(reliability::cpuMs(server)) {}

    void row(const char *attack, const PlainClient &plain, const std::string &outcome) const {
        double seconds = msBetween(start, Clock::now()) / 1000;
        std::vector<double> ms;
        for (const Timed &t : plain.exchanges) ms.push_back(t.ms);
        std::sort(ms.begin(), ms.end());
        auto at = [&](double q) { return ms.empty() ? 0 : ms[static_cast<size_t>(q * (ms.size() - 1))]; };
        printf("| %s | plain client: %d of %zu served, p50 %.2f ms, p99 %.2f ms, max %.2f ms | "
               "server: %.0f %% of a core, VmHWM %ld kB | %s |\n",
               attack, plain.served(), plain.exchanges.size(), at(0.5), at(0.99), at(1.0),
               (reliability::cpuMs(pid) - cpuStart) / 10.0 / seconds,
               reliability::peakResidentKb(pid), outcome.c_str());
        fflush(stdout);
    }
};

// Reads a session's replies (all the same bytes but the date, `reply`) as fast as they come; counts them.
void readReplies(int fd, const std::string &reply, std::atomic<long> &count, long expected) {
    std::string pending;
    char chunk[65536];
    Clock::time_point start = Clock::now();
    while (count < expected && msBetween(start, Clock::now()) < 60000) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        pending.append(chunk, static_cast<size_t>(n));
        // Each reply is `reply` with its date in place of the "*".
        const size_t size = reply.size() - 1 + morvatest::kHttpDateLength;
        size_t whole = pending.size() / size;
        for (size_t i = 0; i < whole; ++i)
            if (morvatest::dateless(pending.substr(i * size, size)) != reply) return;
        pending.erase(0, whole * size);
        count += static_cast<long>(whole);
    }
}

// IN records of the log in order: true for the plain client's, false for the attacker's.
std::vector<bool> recordsOfThePlainClient(const std::string &log) {
    std::vector<bool> plain;
    for (size_t at = log.find("IN~"); at != std::string::npos; at = log.find("IN~", at + 3))
        plain.push_back(log.compare(at, 13, "IN~127.0.0.2~") == 0);
    return plain;
}

}  // namespace

// A session that sends requests without pause (60,000 of them, as fast as the connection takes
// them) used to keep the loop to itself: no one else was accepted or read until it paused. Its
// requests now run a few at a time in turn with everyone else's.
TEST(FairTurns, APipeliningSessionTakesTurnsWithThePlainClients) {
    MorvaServer srv;
    srv.args = {"--simulate", "--quiet"};
    ASSERT_TRUE(srv.start()) << srv.errors();
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    const long n = 60000;
    std::string burst;
    for (long i = 0; i < n; ++i) burst += keepAlive("comedi_get_maxdata/0/0/0");
    const std::string reply = morvatest::statusReply('0', "65535", true);
    int fd = morvatest::connectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    Measure measure(srv.pid());
    std::atomic<long> replies{0};
    std::thread reader([&] { readReplies(fd, reply, replies, n); });
    std::thread writer([&] {
        for (size_t at = 0; at < burst.size();) {
            ssize_t sent = send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return;
            at += static_cast<size_t>(sent);
        }
    });
    // The plain client starts once the server is inside the pipeline.
    for (int i = 0; i < 1000 && replies == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(replies, 0);
    std::atomic<bool> attacking{true};
    PlainClient plain;
    plain.start(srv.port(), attacking);
    writer.join();
    reader.join();
    attacking = false;
    plain.join();
    close(fd);
    EXPECT_EQ(n, replies) << "the session lost replies";
    srv.waitIdle();
    std::vector<bool> records = recordsOfThePlainClient(srv.readFile("log.txt"));
    auto firstPlain = std::find(records.begin(), records.end(), true);
    ASSERT_NE(firstPlain, records.end()) << "the plain client was never served";
    long sessionAfter = std::count(firstPlain, records.end(), false);
    // Served in turn: most of the pipeline ran after the plain client came, between its
    // exchanges; before, all of it ran first.
    EXPECT_GT(sessionAfter, n / 10);
    EXPECT_GE(plain.served(), 5);
    EXPECT_EQ(plain.served(), static_cast<int>(plain.exchanges.size()));
    measure.row("a session pipelining 60,000 requests without pause", plain,
                std::to_string(sessionAfter) + " of the session's requests ran after the plain "
                "client's first");
}

// One peer opens 3,000 connections and sends nothing. Before, they took every connection the
// server had (about 1,000) and the rest filled a listen queue of 10: the plain client waited for
// the silent ones' deadline. Now the peer keeps 32 and the others are closed at once.
TEST(FairTurns, ThousandsOfConnectionsOfOnePeerLeaveTheOthersServed) {
    struct rlimit before {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
    if (before.rlim_max < 4000) GTEST_SKIP() << "the descriptor limit's ceiling is under 4000";
    struct rlimit raised = before;
    raised.rlim_cur = std::min<rlim_t>(before.rlim_max, 8192);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    MorvaServer srv;
    srv.args = {"--simulate", "--read-timeout", "30"};
    ASSERT_TRUE(srv.start()) << srv.errors();
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    int descriptorsBefore = reliability::openDescriptors(srv.pid());
    Measure measure(srv.pid());
    std::vector<int> flood;
    sockaddr_in to = loopback("127.0.0.1", srv.port());
    for (int i = 0; i < 3000; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        flood.push_back(fd);
    }
    EXPECT_TRUE(srv.waitConsole("morva: 127.0.0.1 has 32 connections open, the most a peer may "
                                "have: further ones are closed unanswered\n"));
    std::atomic<bool> attacking{true};
    PlainClient plain;
    plain.start(srv.port(), attacking);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int descriptorsDuring = reliability::openDescriptors(srv.pid());
    attacking = false;
    plain.join();
    measure.row("3,000 silent connections of one peer", plain,
                std::to_string(descriptorsDuring - descriptorsBefore) +
                    " of them held by the server");
    EXPECT_GE(plain.served(), 10);
    EXPECT_EQ(plain.served(), static_cast<int>(plain.exchanges.size()));
    EXPECT_LE(descriptorsDuring, descriptorsBefore + 32 + 2);
    for (int fd : flood) close(fd);
    // The episode ends with the peer's last connection, with its count (the connections whose
    // handshake was still under way when they were closed never reached the server).
    const std::string tail = " connections over the limit of 32 per peer were closed unanswered\n";
    ASSERT_TRUE(srv.waitConsole(tail));
    std::string console = srv.console();
    size_t at = console.rfind("morva: 127.0.0.1: ", console.find(tail));
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(atol(console.c_str() + at + 18), 2000) << console.substr(at, 120);
    setrlimit(RLIMIT_NOFILE, &before);
}

// Requests with a smuggled body, one connection after another: each is answered 400 and closed,
// nothing of a body runs, and the plain client is served meanwhile.
TEST(FairTurns, AFloodOfSmuggledBodiesIsRefusedWhileOthersAreServed) {
    MorvaServer srv;
    srv.args = {"--simulate", "--quiet"};
    ASSERT_TRUE(srv.start()) << srv.errors();
    ASSERT_EQ(framed('0', "Comedi input opened successfully"), srv.exchange(request("comedi_open/0/")));
    const std::string before = srv.exchange(request("comedi_data_read/0/0/0/0"));
    const std::string body = keepAlive("comedi_data_write/0/1/0/0/12345");
    const std::string smuggling = "GET /comedi_get_maxdata/0/0/0 HTTP/1.1\r\nConnection: "
                                  "keep-alive\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
    Measure measure(srv.pid());
    std::atomic<bool> attacking{true};
    PlainClient plain;
    plain.start(srv.port(), attacking);
    int attempts = 0, refused = 0;
    for (Clock::time_point start = Clock::now(); msBetween(start, Clock::now()) < 2000; ++attempts) {
        bool ok = false;
        std::string got = reliability::exchange(srv.port(), smuggling, false, &ok);
        if (ok && got.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0) ++refused;
    }
    attacking = false;
    plain.join();
    measure.row("requests with a smuggled body, one connection after another", plain,
                std::to_string(refused) + " of " + std::to_string(attempts) + " answered 400");
    EXPECT_EQ(attempts, refused);
    EXPECT_GE(plain.served(), 10);
    EXPECT_EQ(plain.served(), static_cast<int>(plain.exchanges.size()));
    EXPECT_EQ(before, srv.exchange(request("comedi_data_read/0/0/0/0")));
}
