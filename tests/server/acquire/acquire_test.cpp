// Timed acquisition through the real server on the simulated board: every sample of N-sample
// acquisitions checked against the board's own function, continuous acquisitions stopped and
// left, a slow reader's LOST records with the server's memory flat, refusals, single reads
// meanwhile, the session form and the HTTP port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "acquire_support.h"
#include "board_values.h"
#include "http_replies.h"
#include "morva_server.h"

using namespace morvatest;

namespace {

std::int64_t unixNowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class Acquire : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(srv.start()) << srv.errors(); }

    int ask(const std::string &path) { return sendRequest(srv.port(), request(path)); }

    // A whole acquisition of the main port: its reply taken apart.
    AcqStream acquire(const std::string &path, AcqReader **keep = nullptr) {
        int fd = ask(path);
        EXPECT_GE(fd, 0);
        AcqReader reader(fd);
        AcqStream s;
        EXPECT_TRUE(reader.start(5000)) << path;
        EXPECT_EQ(reader.status(), "0\n\n") << path << ": " << reader.refusal();
        EXPECT_TRUE(reader.readAll(s, 10000)) << path;
        EXPECT_TRUE(reader.closed(5000)) << path;
        (void)keep;
        close(fd);
        return s;
    }

    // The refusal's text, and the console's word that nothing started.
    std::string refused(const std::string &path) {
        int fd = ask(path);
        AcqReader reader(fd);
        EXPECT_TRUE(reader.start(5000)) << path;
        close(fd);
        EXPECT_EQ(reader.status(), "1\n\n") << path;
        return reader.refusal();
    }

    MorvaServer srv;
};

// Every sample of a stream is the board's, scan after scan from 0.
void expectBoardSamples(const AcqStream &s, unsigned range, const std::string &what) {
    ASSERT_TRUE(s.haveHead) << what;
    int wrong = 0;
    for (std::size_t i = 0; i < s.scans(); ++i) {
        for (unsigned c = 0; c < s.head.channelCount; ++c) {
            std::uint32_t want =
                boardSample(s.scanIndex[i], s.head.periodNs, s.head.channels[c], range);
            if (s.sample(i, c) != want && ++wrong <= 5)
                ADD_FAILURE() << what << ": scan " << s.scanIndex[i] << " channel "
                              << s.head.channels[c] << " is " << s.sample(i, c) << ", not " << want;
        }
    }
    EXPECT_EQ(wrong, 0) << what;
}

struct Case {
    std::string channels;
    unsigned range;
    double rate;
    std::uint64_t samples;
    std::uint64_t periodNs;  // the board's clock: the nearest 50 ns
};

TEST_F(Acquire, EverySampleOfNSamplesIsTheBoards) {
    const std::vector<Case> cases = {
        {"2", 0, 1000, 300, 1000000},
        {"2,3", 0, 10000, 3000, 100000},
        {"2,3,4,5", 0, 250000, 50000, 4000},
        {"15,2,0,14", 1, 3000, 600, 333350},
        {"2", 2, 777.7, 100, 1285850},
        {"0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15", 0, 100000, 10000, 10000},
    };
    for (const Case &c : cases) {
        char path[160];
        std::snprintf(path, sizeof path, "comedi_acquire/0/0/%s/%u/%.10g/%llu", c.channels.c_str(),
                      c.range, c.rate, static_cast<unsigned long long>(c.samples));
        std::int64_t before = unixNowNs();
        auto started = std::chrono::steady_clock::now();
        AcqStream s = acquire(path);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(s.problems.empty()) << path << ": " << s.problems.front();
        ASSERT_TRUE(s.haveHead && s.haveEnd) << path;
        const AcqHead &h = s.head;
        EXPECT_EQ(h.version, 1u);
        EXPECT_EQ(h.channelCount,
                  static_cast<unsigned>(std::count(c.channels.begin(), c.channels.end(), ',') + 1));
        EXPECT_EQ(h.range, c.range);
        EXPECT_EQ(h.maxdata, 65535u);
        EXPECT_EQ(h.sampleBytes, 2u);
        EXPECT_EQ(h.min, kInputRanges[c.range].min);
        EXPECT_EQ(h.max, kInputRanges[c.range].max);
        EXPECT_EQ(h.periodNs, c.periodNs) << path;
        EXPECT_EQ(h.rate, 1e9 / static_cast<double>(c.periodNs)) << path;
        EXPECT_EQ(h.asked, c.rate);
        EXPECT_EQ(h.samples, c.samples);
        EXPECT_EQ(h.convertNs, 500u);
        EXPECT_GE(h.t0, before);
        EXPECT_LE(h.t0, unixNowNs());
        EXPECT_EQ(s.scans(), c.samples) << path;
        EXPECT_EQ(s.lost.size(), 0u);
        EXPECT_EQ(s.endReason, 0u);
        EXPECT_EQ(s.endTaken, c.samples);
        EXPECT_EQ(s.endLost, 0u);
        EXPECT_EQ(s.endText, "done: " + std::to_string(c.samples) + " samples per channel");
        // Samples come as the board takes them, never ahead of their time.
        EXPECT_GE(seconds, static_cast<double>(c.samples - 1) * c.periodNs / 1e9) << path;
        expectBoardSamples(s, c.range, path);
    }
}

// Any byte or the end of the client's sending side stops a continuous acquisition: the scans
// taken until then, then END with reason 1.
TEST_F(Acquire, ContinuousStoppedByTheClient) {
    for (bool halfClose : {false, true}) {
        int fd = ask("comedi_acquire/0/0/2,4/0/2000/0");
        AcqReader reader(fd);
        ASSERT_TRUE(reader.start(5000));
        ASSERT_EQ(reader.status(), "0\n\n");
        AcqStream s;
        AcqRecord r;
        while (s.scans() < 400 && reader.next(r, 5000)) s.add(r);
        ASSERT_GE(s.scans(), 400u);
        if (halfClose)
            shutdown(fd, SHUT_WR);
        else
            ASSERT_EQ(send(fd, "stop\n", 5, MSG_NOSIGNAL), 5);
        ASSERT_TRUE(reader.readAll(s, 5000));
        EXPECT_TRUE(reader.closed(5000));
        close(fd);
        EXPECT_TRUE(s.problems.empty()) << s.problems.front();
        ASSERT_TRUE(s.haveEnd);
        EXPECT_EQ(s.endReason, 1u);
        EXPECT_EQ(s.endTaken, s.scans());
        EXPECT_EQ(s.endText, "stopped by the client after " + std::to_string(s.scans()) +
                                 " samples per channel");
        EXPECT_EQ(s.head.samples, 0u);
        expectBoardSamples(s, 0, halfClose ? "half-closed" : "stop");
    }
    EXPECT_TRUE(srv.waitConsole("ended: stopped by the client"));
}

// A client that leaves ends its acquisition at once: the subdevice is free again.
TEST_F(Acquire, ContinuousEndedByLeaving) {
    int fd = ask("comedi_acquire/0/0/2/0/1000/0");
    AcqReader reader(fd);
    ASSERT_TRUE(reader.start(5000));
    AcqRecord r;
    ASSERT_TRUE(reader.next(r, 5000));
    EXPECT_EQ(r.tag, "HEAD");
    ASSERT_TRUE(reader.next(r, 5000));
    EXPECT_EQ(r.tag, "DATA");
    close(fd);
    EXPECT_TRUE(srv.waitConsole("morva: acquisition for 127.0.0.1 ended: ")) << srv.console();
    AcqStream s = acquire("comedi_acquire/0/0/2/0/1000/10");
    EXPECT_EQ(s.scans(), 10u);
}

// A reader that takes 1 MS/s far more slowly gets LOST records in place of what the ring could
// not hold, the stream goes on after them, and the server's memory does not grow.
TEST_F(Acquire, SlowReaderGetsLostRecordsAndMemoryStaysFlat) {
    int fd = connectLoopback(srv.port());
    int small = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string text = request("comedi_acquire/0/0/2,3,4,5/0/250000/0");
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    AcqReader reader(fd);
    ASSERT_TRUE(reader.start(5000));
    ASSERT_EQ(reader.status(), "0\n\n") << reader.refusal();
    AcqStream s;
    AcqRecord r;
    long rssAtFirstLoss = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // About 200 kB/s, a tenth of what the board takes.
    while (s.lost.size() < 2 && std::chrono::steady_clock::now() < until && reader.next(r, 5000)) {
        s.add(r);
        if (s.lost.size() == 1 && rssAtFirstLoss < 0) rssAtFirstLoss = residentKb(srv.pid());
        std::this_thread::sleep_for(std::chrono::microseconds(5 * r.payload.size()));
    }
    ASSERT_GE(s.lost.size(), 2u) << "no loss reported for a reader that fell behind";
    long rssLater = residentKb(srv.pid());
    ASSERT_EQ(send(fd, "stop\n", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(reader.readAll(s, 20000));
    close(fd);
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    EXPECT_EQ(s.endReason, 1u);
    std::uint64_t lostScans = 0;
    for (const auto &l : s.lost) lostScans += l.second;
    EXPECT_EQ(s.endLost, lostScans);
    EXPECT_EQ(s.endTaken, s.scans() + lostScans);
    expectBoardSamples(s, 0, "slow reader");
#if !defined(__SANITIZE_ADDRESS__)  // a sanitized server keeps freed memory in quarantine
    EXPECT_LE(rssLater - rssAtFirstLoss, 1024) << "kB grown between the first and second LOST";
#else
    (void)rssLater;
#endif
}

TEST_F(Acquire, OneAcquisitionPerSubdevice) {
    int fd = ask("comedi_acquire/0/0/2,3/0/1000/0");
    AcqReader reader(fd);
    ASSERT_TRUE(reader.start(5000));
    ASSERT_EQ(reader.status(), "0\n\n");
    EXPECT_EQ(refused("comedi_acquire/0/0/4/1/500/10"),
              "comedi_acquire: subdevice 0 of /dev/comedi0 is acquiring already (channels 2,3, "
              "range 0, 1000 samples/s, continuous, for 127.0.0.1); one acquisition per subdevice");
    close(fd);
    EXPECT_TRUE(srv.waitConsole("morva: acquisition for 127.0.0.1 ended: "));
    AcqStream s = acquire("comedi_acquire/0/0/4/1/500/10");
    EXPECT_EQ(s.scans(), 10u);
}

// While channels 2 and 3 are acquired in range 0, a single read of one of them in that range is
// its latest sample; any other read of the subdevice is refused with a text naming the
// acquisition; other subdevices are read as ever; after the end, reads are the board's again.
TEST_F(Acquire, SingleReadsDuringAnAcquisition) {
    ASSERT_EQ(srv.exchange(request("comedi_open/0")), framed('0', kOpened));
    int fd = ask("comedi_acquire/0/0/2,3/0/1000/0");
    AcqReader reader(fd);
    ASSERT_TRUE(reader.start(5000));
    AcqStream s;
    AcqRecord r;
    while (s.scans() < 50 && reader.next(r, 5000)) s.add(r);
    std::uint64_t firstScan = s.scans() - 1;
    std::string sine = srv.exchange(request("comedi_data_read/0/0/2/0"));
    std::string fixed = srv.exchange(request("comedi_data_read/0/0/3/0"));
    std::string phys = srv.exchange(request("comedi_data_read_phys/0/0/3/0"));
    std::string other = srv.exchange(request("comedi_data_read/0/0/5/0"));
    std::string otherRange = srv.exchange(request("comedi_data_read/0/0/2/1"));
    std::string output = srv.exchange(request("comedi_data_read/0/1/0/0"));
    while (s.scans() < firstScan + 100 && reader.next(r, 5000)) s.add(r);
    ASSERT_EQ(sine.substr(0, 20), framed('0', ""));
    auto value = static_cast<std::uint32_t>(std::stoul(sine.substr(20)));
    bool taken = false;
    for (std::uint64_t k = firstScan; k < s.scans() && !taken; ++k)
        taken = value == boardSample(k, s.head.periodNs, 2, 0);
    EXPECT_TRUE(taken) << "the sine's single read " << value
                       << " is none of the acquisition's samples";
    EXPECT_EQ(fixed, framed('0', d(fromPhys(0.0, kInputRanges[0]))));
    EXPECT_EQ(phys.substr(0, 20), framed('0', ""));
    EXPECT_NEAR(std::stod(phys.substr(20)), 0.0, 20.0 / 65535);
    const std::string busy = " subdevice 0 is acquiring channels 2,3 in range 0 (for 127.0.0.1); ";
    EXPECT_EQ(other, framed('1', "comedi_data_read:" + busy +
                                     "channel 5 range 0 cannot be read until it ends"));
    EXPECT_EQ(otherRange, framed('1', "comedi_data_read:" + busy +
                                          "channel 2 range 1 cannot be read until it ends"));
    EXPECT_EQ(output, framed('0', "32768"));
    ASSERT_EQ(send(fd, "stop\n", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(reader.readAll(s, 5000));
    close(fd);
    EXPECT_EQ(srv.exchange(request("comedi_data_read/0/0/5/0")),
              framed('0', d(fromPhys(-1.0, kInputRanges[0]))));
}

// Bad parameters are refused with a text that says what is wrong, and nothing starts: the
// subdevice is free for the next acquisition.
TEST_F(Acquire, BadParametersAreRefusedAndNothingStarts) {
    const std::string p = "comedi_acquire: ";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"comedi_acquire/0/0/2/0/0/10",
         p + "rate '0' is not a number of samples per second above 0"},
        {"comedi_acquire/0/0/2/0/-5/10",
         p + "rate '-5' is not a number of samples per second above 0"},
        {"comedi_acquire/0/0/2/0/fast/10",
         p + "rate 'fast' is not a number of samples per second above 0"},
        {"comedi_acquire/0/0/2/0/inf/10",
         p + "rate 'inf' is not a number of samples per second above 0"},
        {"comedi_acquire/0/0/2/0/3000000/10", p + "rate 3000000 is above the board's limit of "
                                                  "2000000 samples/s per channel with 1 channel"},
        {"comedi_acquire/0/0/0,1,2,3/0/600000/10",
         p + "rate 600000 is above the board's limit of 500000 samples/s per channel with 4 "
             "channels"},
        {"comedi_acquire/0/0/2/0/0.1/10",
         p + "rate 0.1 is below the board's lowest rate of 0.2328306461 samples/s"},
        {"comedi_acquire/0/0/16/0/1000/10",
         p + "channel 16 does not exist on subdevice 0 (16 channels: 0 to 15)"},
        {"comedi_acquire/0/0/0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16/0/1000/10",
         p + "17 channels: at most 16 in one acquisition"},
        {"comedi_acquire/0/0/2,3,2/0/1000/10", p + "channel 2 is listed twice"},
        {"comedi_acquire/0/0/2,,3/0/1000/10",
         p + "channels '2,,3' is not a list of channel numbers separated by commas"},
        {"comedi_acquire/0/0/x/0/1000/10",
         p + "channels 'x' is not a list of channel numbers separated by commas"},
        {"comedi_acquire/0/0/2/3/1000/10",
         p + "range 3 does not exist on subdevice 0 channel 2 (3 ranges: 0 to 2)"},
        {"comedi_acquire/0/0/2/0/1000/-1",
         p + "samples '-1' is not a whole number from 0 (continuous) to 4294967295"},
        {"comedi_acquire/0/0/2/0/1000/4294967296",
         p + "samples '4294967296' is not a whole number from 0 (continuous) to 4294967295"},
        {"comedi_acquire/0/1/0/0/1000/10", p + "subdevice 1 is not an analog input"},
        {"comedi_acquire/0/7/0/0/1000/10", p + "subdevice 7 does not exist (3 subdevices)"},
        {"comedi_acquire/0/z/0/0/1000/10", p + "subdevice 'z' is not a number"},
        {"comedi_acquire/3/0/2/0/1000/10", p + "/dev/comedi3: No such file or directory"},
        {"comedi_acquire/0/0/2/0/1000",
         p + "missing parameters; needs device/subdevice/channels/range/rate/samples"},
    };
    for (const auto &row : rows) EXPECT_EQ(refused(row.first), row.second) << row.first;
    EXPECT_EQ(countOf(srv.console(), "morva: acquisition for"), 0);
    AcqStream s = acquire("comedi_acquire/0/0/2/0/1000/5");
    EXPECT_EQ(s.scans(), 5u);
}

// Other requests are served while a stream runs; the log holds the acquisition's IN and OUT
// records, the OUT with a summary in place of the stream.
TEST_F(Acquire, OtherRequestsGoOnAndTheLogSaysWhatRan) {
    int fd = ask("comedi_acquire/0/0/2/0/1000/0");
    AcqReader reader(fd);
    ASSERT_TRUE(reader.start(5000));
    for (int i = 0; i < 20; ++i) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(srv.exchange(request("comedi_open/0")), framed('0', kOpened));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
    ASSERT_EQ(send(fd, "stop\n", 5, MSG_NOSIGNAL), 5);
    AcqStream s;
    ASSERT_TRUE(reader.readAll(s, 5000));
    close(fd);
    srv.waitIdle();
    std::string log = srv.readFile("log.txt");
    EXPECT_NE(log.find("~GET /comedi_acquire/0/0/2/0/1000/0 HTTP/1.1OUT~"), std::string::npos)
        << log;
    EXPECT_NE(log.find("~HTTP/1.0 200 OK\n\n0\n\n[acquisition stream: /dev/comedi0 subdevice 0, "
                       "channels 2, range 0, 1000 samples/s, continuous, for 127.0.0.1]\n"),
              std::string::npos)
        << log;
}

// In a session the head is HTTP/1.1 and the acquisition is the session's last request: the
// replies held before it go first, and the connection ends after END. --read-only does not
// refuse it.
TEST(AcquireServer, SessionFormOnAReadOnlyServer) {
    MorvaServer srv;
    srv.args.push_back("--read-only");
    ASSERT_TRUE(srv.start());
    const std::string opened =
        morvatest::statusReply('0', "Comedi input opened successfully", true);
    int fd = sendRequest(
        srv.port(),
        "GET /comedi_open/0 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
        "GET /comedi_acquire/0/0/2/0/1000/20 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    std::string all = readToEnd(fd);
    close(fd);
    // The first reply, its date written "*".
    const std::size_t openedSize = opened.size() - 1 + morvatest::kHttpDateLength;
    ASSERT_EQ(morvatest::dateless(all.substr(0, openedSize)), opened);
    AcqReader reader(-1, all.substr(openedSize));
    ASSERT_TRUE(reader.start(0));
    EXPECT_EQ(reader.head(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reader.status(), "0\n\n");
    AcqStream s;
    ASSERT_TRUE(reader.readAll(s, 0));
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    EXPECT_EQ(s.scans(), 20u);
    EXPECT_EQ(s.endReason, 0u);
}

// The HTTP port's /api/acquire: the same stream as its body alone; refusals as JSON with 400,
// 409 for a subdevice that acquires already.
TEST(AcquireServer, TheHttpPortsAcquisition) {
    MorvaServer srv;
    int http = unusedPort();
    srv.args = {"--simulate", "--http-port", std::to_string(http)};
    ASSERT_TRUE(srv.start());
    ASSERT_TRUE(srv.waitConsole("morva: HTTP port"));
    auto get = [&](const std::string &target) {
        return sendRequest(http, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    };
    int fd = get("/api/acquire?channels=0/2,0/3&rate=1000&samples=50");
    AcqReader reader(fd);
    ASSERT_TRUE(reader.start(5000, true));
    EXPECT_EQ(reader.head(), "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    AcqStream s;
    ASSERT_TRUE(reader.readAll(s, 5000));
    close(fd);
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    EXPECT_EQ(s.scans(), 50u);
    EXPECT_EQ(s.head.channels, (std::vector<unsigned>{2, 3}));
    expectBoardSamples(s, 0, "/api/acquire");

    int running = sendRequest(srv.port(), request("comedi_acquire/0/0/4/0/1000/0"));
    AcqReader main(running);
    ASSERT_TRUE(main.start(5000));
    const std::string e = "HTTP/1.1 ";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/api/acquire?channels=0/2&rate=0",
         "400 Bad Request|{\"error\":\"rate '0' is not a number of samples per second above 0\"}"},
        {"/api/acquire?channels=0/2,1/0&rate=10",
         "400 Bad Request|{\"error\":\"the channels of one acquisition must be of one subdevice\"}"},
        {"/api/acquire?channels=0/2&rate=10&rate=20",
         "400 Bad Request|{\"error\":\"parameter 'rate' is given twice\"}"},
        {"/api/acquire?channels=0/2&rate=10&speed=1",
         "400 Bad Request|{\"error\":\"unknown parameter 'speed'\"}"},
        {"/api/acquire?channels=0/16&rate=10",
         "400 Bad Request|{\"error\":\"channel 16 does not exist on subdevice 0 (16 channels: 0 "
         "to 15)\"}"},
        {"/api/acquire?channels=0/2&rate=10",
         "409 Conflict|{\"error\":\"subdevice 0 of /dev/comedi0 is acquiring already (channels 4, "
         "range 0, 1000 samples/s, continuous, for 127.0.0.1); one acquisition per subdevice\"}"},
    };
    for (const auto &row : rows) {
        int one = get(row.first);
        std::string reply = readToEnd(one);
        close(one);
        std::size_t bar = row.second.find('|');
        EXPECT_EQ(reply.substr(0, e.size() + bar), e + row.second.substr(0, bar)) << row.first;
        std::size_t body = reply.find("\r\n\r\n");
        EXPECT_EQ(body == std::string::npos ? "" : reply.substr(body + 4),
                  row.second.substr(bar + 1) + "\n")
            << row.first;
    }
    close(running);
}

}  // namespace
