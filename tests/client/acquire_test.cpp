// Timed acquisition through libquesta. Against scripted servers: well-formed streams (gaps,
// records of a later version, a stream in pieces), refusals, hostile streams (cut short, out of
// order, oversized, lying totals), deadlines, and a stop asked by the callback. Against the real
// server's simulated board: every value of every scan checked against the board's function at
// several rates and channel counts, a continuous acquisition stopped by the callback, the session
// used from the callback meanwhile, and the server's refusals.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition_stream.h"
#include "board_values.h"
#include "morva_server.h"
#include "questa.h"
#include "scripted_server.h"

namespace {

namespace acq = morvatest::acq;
using morvatest::ScriptedServer;
using morvatest::Step;

struct SessionDeleter {
    void operator()(QuestaSession *s) const { questaSessionClose(s); }
};
using Session = std::unique_ptr<QuestaSession, SessionDeleter>;

// Range 0 of the simulated board: -10..10 V over 65535.
double volts(uint32_t sample) {
    return -10 + sample * 20.0 / 65535;
}

// What one buffered acquisition gave.
struct Outcome {
    int rc = -9;
    std::string message;
    QuestaAcquisition info{};
    std::vector<double> values;
    std::vector<unsigned int> raw;
    std::string request;
};

// The session's message with the server's host text as "HOST".
std::string messageOf(QuestaSession *s, const ScriptedServer &server) {
    std::string text = questaSessionMessage(s);
    size_t at = text.find(server.host());
    return at == std::string::npos ? text : text.replace(at, server.host().size(), "HOST");
}

// Acquires `samples` scans of `channels` (range 0, 1000/s) from a server playing steps, in
// volts and, from a second identical server, raw. The message names the server "HOST".
Outcome acquireFrom(const std::vector<Step> &steps, std::vector<int> channels = {2},
                    unsigned long samples = 10) {
    Outcome out;
    const size_t total = samples * channels.size();
    out.values.assign(total, 12345);
    out.raw.assign(total, 12345);
    {
        ScriptedServer server(steps);
        Session s(questaSessionOpen(server.host().c_str()));
        out.rc =
            questaSessionAcquire(s.get(), 0, 0, static_cast<int>(channels.size()), channels.data(),
                                 0, 1000, samples, out.values.data(), &out.info);
        out.message = messageOf(s.get(), server);
        server.finish();  // no waiting for the rest of the script
        out.request = server.request();
    }
    ScriptedServer server(steps);
    Session s(questaSessionOpen(server.host().c_str()));
    QuestaAcquisition info{};
    int rc = questaSessionAcquireRaw(s.get(), 0, 0, static_cast<int>(channels.size()),
                                     channels.data(), 0, 1000, samples, out.raw.data(), &info);
    EXPECT_EQ(rc, out.rc) << questaSessionMessage(s.get());
    EXPECT_EQ(messageOf(s.get(), server), out.message);
    return out;
}

acq::Head headOf(std::vector<uint16_t> channels, uint64_t samples) {
    acq::Head h;
    h.channels = std::move(channels);
    h.samples = samples;
    return h;
}

// Samples of scans first..first+count-1 of two channels: 1000 + 10 k and 50000 - k.
std::vector<uint32_t> twoChannels(uint64_t first, uint32_t count) {
    std::vector<uint32_t> v;
    for (uint64_t k = first; k < first + count; ++k) {
        v.push_back(static_cast<uint32_t>(1000 + 10 * k));
        v.push_back(static_cast<uint32_t>(50000 - k));
    }
    return v;
}

std::string twoChannelData(uint64_t first, uint32_t count) {
    return acq::data(first, count, twoChannels(first, count));
}

class AcquireScripted : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("QUESTA_QUIET", "1", 1);
        questaSetTimeout(0);
    }
    void TearDown() override { questaSetTimeout(0); }
};

// Every scan lands at its own index; the scans of a gap are marked, counted and named.
TEST_F(AcquireScripted, ScansLandInPlaceAndGapsAreMarked) {
    const std::string stream = acq::kStreamStart + acq::head(headOf({2, 3}, 10)) +
                               twoChannelData(0, 4) + acq::lost(4, 2) + twoChannelData(6, 4) +
                               acq::end(0, 10, 2, "done: 10 samples per channel");
    // In one write, and in pieces of 5 bytes that split every record and field.
    for (const std::vector<Step> &steps :
         {std::vector<Step>{{0, stream}}, morvatest::inPieces(stream, 5, 0)}) {
        Outcome o = acquireFrom(steps, {2, 3});
        ASSERT_EQ(o.rc, 0) << o.message;
        EXPECT_EQ(o.request, "GET /comedi_acquire/0/0/2,3/0/1000/10 HTTP/1.1");
        EXPECT_EQ(o.message, "done: 10 samples per channel (2 samples per channel lost)");
        EXPECT_EQ(o.info.received, 8u);
        EXPECT_EQ(o.info.lost, 2u);
        EXPECT_EQ(o.info.taken, 10u);
        EXPECT_EQ(o.info.endReason, 0);
        EXPECT_EQ(o.info.channels, 2);
        EXPECT_EQ(o.info.channelList[1], 3);
        EXPECT_EQ(o.info.periodNs, 1000000u);
        EXPECT_EQ(o.info.t0Ns, 1700000000000000000);
        std::vector<uint32_t> expected = twoChannels(0, 10);
        for (size_t i = 0; i < o.values.size(); ++i) {
            const bool gap = i / 2 == 4 || i / 2 == 5;
            if (gap) {
                EXPECT_TRUE(std::isnan(o.values[i])) << i;
                EXPECT_EQ(o.raw[i], QUESTA_LOST_SAMPLE) << i;
            } else {
                EXPECT_DOUBLE_EQ(o.values[i], volts(expected[i])) << i;
                EXPECT_EQ(o.raw[i], expected[i]) << i;
            }
        }
    }
}

// What a later version may add is passed over: records of unknown tags, fields at the end of a
// header; an HTTP/1.1 head; 4-byte samples.
TEST_F(AcquireScripted, LaterVersionsAndOtherHeadsAreRead) {
    acq::Head wide = headOf({7}, 3);
    wide.sampleBytes = 4;
    wide.maxdata = 0xFFFFFF;
    wide.version = 2;
    // Eight more bytes at the end of the header.
    std::string longer = acq::record("HEAD", acq::head(wide).substr(8) + std::string(8, '\x55'));
    const std::string stream =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: "
        "no-store\r\nConnection: close\r\n\r\n0\n\n" +
        longer + acq::record("NOTE", "whatever comes") + acq::data(0, 2, {0, 0xFFFFFF}, 4) +
        acq::record("XYZW", "") + acq::data(2, 1, {0x800000}, 4) +
        acq::end(0, 3, 0, "done: 3 samples per channel");
    Outcome o = acquireFrom({{0, stream}}, {7}, 3);
    ASSERT_EQ(o.rc, 0) << o.message;
    EXPECT_EQ(o.message, "done: 3 samples per channel");
    EXPECT_EQ(o.raw, (std::vector<unsigned int>{0, 0xFFFFFF, 0x800000}));
    EXPECT_DOUBLE_EQ(o.values[0], -10);
    EXPECT_DOUBLE_EQ(o.values[1], 10);
    EXPECT_NEAR(o.values[2], 0, 20.0 / 0xFFFFFF);
    EXPECT_EQ(o.info.sampleBytes, 4);
}

// A refusal is status 1 with the server's text; a stream the server ends early is status 1 with
// its end text, the scans that came kept.
TEST_F(AcquireScripted, RefusalsAndEarlyEndsCarryTheServersText) {
    const std::string refused =
        "comedi_acquire: rate '0' is not a number of samples per second above 0";
    Outcome o = acquireFrom({{0, "HTTP/1.0 200 OK\n\n1\n\n" + refused}});
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.message, refused);
    o = acquireFrom({{0, "HTTP/1.1 422 Unprocessable Entity\r\nContent-Length: " +
                             std::to_string(refused.size() + 3) + "\r\n\r\n1\n\n" + refused}});
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.message, refused);

    const std::string overrun =
        "overrun: the board's buffer overflowed after 4 samples per channel";
    o = acquireFrom({{0, acq::kStreamStart + acq::head(headOf({2, 3}, 10)) + twoChannelData(0, 4) +
                             acq::end(2, 4, 0, overrun)}},
                    {2, 3});
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.message, overrun);
    EXPECT_EQ(o.info.endReason, 2);
    EXPECT_EQ(o.info.received, 4u);
    EXPECT_EQ(o.raw[7], 50000u - 3);
    EXPECT_TRUE(std::isnan(o.values[8]));
    // A stop that nobody asked for is no success either.
    o = acquireFrom({{0, acq::kStreamStart + acq::head(headOf({2, 3}, 10)) + twoChannelData(0, 4) +
                             acq::end(1, 4, 0, "stopped")}},
                    {2, 3});
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.message, "stopped");
}

// Streams that break the format or lie fail the call (-1) with the reason; nothing past them is
// believed. The scans that came before stay in the buffer.
TEST_F(AcquireScripted, HostileStreamsFail) {
    const std::string start = acq::kStreamStart + acq::head(headOf({2, 3}, 10));
    const std::string good = twoChannelData(0, 4);
    acq::Head small = headOf({2, 3}, 10);
    small.maxdata = 4095;
    struct Case {
        const char *what;
        std::string stream;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"nothing", "", "closed the connection without a reply"},
        {"not a reply", "SSH-2.0-OpenSSH_9.2\r\n", "malformed reply"},
        {"head alone", "HTTP/1.0 200 OK\n\n", "no whole status token after its head"},
        {"token cut", "HTTP/1.0 200 OK\n\n0\n", "no whole status token after its head"},
        {"status 2", "HTTP/1.0 200 OK\n\n2\n\n", "no whole status token after its head"},
        {"no end record", start + good, "closed the stream before its end record, after 4 scans"},
        {"record cut short", start + good + twoChannelData(4, 4).substr(0, 30),
         "closed the stream before its end record, after 4 scans"},
        {"prefix cut short", start + good + "DAT", "closed the stream before its end record"},
        {"data before the header", acq::kStreamStart + good,
         "malformed stream: a DATA record before the header"},
        {"second header", start + acq::head(headOf({2, 3}, 10)),
         "malformed stream: a second header record"},
        {"other channels", acq::kStreamStart + acq::head(headOf({3, 2}, 10)) + good,
         "malformed stream: a header that describes another acquisition than the one asked"},
        {"other count", acq::kStreamStart + acq::head(headOf({2, 3}, 0)) + good,
         "malformed stream: a header that describes another acquisition than the one asked"},
        {"bad tag, oversized", start + std::string("\x01\x02\x03\x04\xf0\xff\xff\xff", 8),
         "malformed stream: a record of 4294967280 bytes"},
        {"data oversized", start + "DATA" + std::string("\x01\x00\x10\x00", 4),
         "malformed stream: a record of 1048577 bytes"},
        {"a gap not said", start + good + twoChannelData(6, 4),
         "malformed stream: a data record from scan 6 where scan 4 was due"},
        {"scans again", start + good + twoChannelData(2, 4),
         "malformed stream: a data record from scan 2 where scan 4 was due"},
        {"lost out of order", start + good + acq::lost(5, 1),
         "malformed stream: a lost record from scan 5 where scan 4 was due"},
        {"lost of none", start + good + acq::lost(4, 0),
         "malformed stream: a lost record of no scans"},
        {"data of none", start + acq::data(0, 0, {}),
         "malformed stream: a data record of no scans"},
        {"past the end", start + good + twoChannelData(4, 7),
         "malformed stream: a data record past the 10 scans asked for"},
        {"lost past the end", start + good + acq::lost(4, 1000),
         "malformed stream: a lost record past the 10 scans asked for"},
        {"lost wraps the index", start + good + acq::lost(4, 0xFFFFFFFFFFFFFFFFull),
         "malformed stream: a lost record past the last scan index"},
        {"short of its scans", start + acq::data(0, 4, twoChannels(0, 3)),
         "malformed stream: a data record shorter than its scans"},
        {"above maxdata", acq::kStreamStart + acq::head(small) + acq::data(0, 1, {100, 4096}),
         "malformed stream: a sample above maxdata"},
        {"end hides a loss", start + good + acq::lost(4, 2) + acq::end(2, 6, 0, "overrun"),
         "malformed stream: an end record that counts 0 scans lost where the lost records said 2"},
        {"end counts fewer", start + good + acq::end(2, 3, 0, "overrun"),
         "malformed stream: an end record that counts 3 scans taken after scan 3 came"},
        {"done too soon", start + good + acq::end(0, 4, 0, "done"),
         "malformed stream: an end record that says done after 4 of 10 scans"},
        {"short header", acq::kStreamStart + acq::record("HEAD", std::string(40, '\0')),
         "malformed stream: a header record too short for its fields"},
    };
    for (const Case &c : cases) {
        Outcome o = acquireFrom({{0, c.stream}}, {2, 3});
        EXPECT_EQ(o.rc, -1) << c.what;
        EXPECT_NE(o.message.find(c.reason), std::string::npos) << c.what << ": " << o.message;
        if (c.stream.rfind(start + good, 0) == 0) {
            EXPECT_EQ(o.raw[0], 1000u) << c.what;
            EXPECT_EQ(o.raw[7], 50000u - 3) << c.what;
        }
    }
}

// Scans the board took that never came and were not said lost are counted as lost all the same.
TEST_F(AcquireScripted, ScansTakenButNeverSentCountAsLost) {
    Outcome o = acquireFrom({{0, acq::kStreamStart + acq::head(headOf({2, 3}, 10)) +
                                     twoChannelData(0, 8) + acq::end(0, 10, 0, "done")}},
                            {2, 3});
    EXPECT_EQ(o.rc, 0) << o.message;
    EXPECT_EQ(o.info.lost, 2u);
    EXPECT_EQ(o.message, "done (2 samples per channel lost)");
    EXPECT_TRUE(std::isnan(o.values[19]));
}

// Every read looks at the clock: a server that says nothing, one that stops in the middle, and
// one that never stops sending records that carry no scans all fail at the deadline.
TEST_F(AcquireScripted, DeadlinesHoldAgainstSilentAndEndlessServers) {
    const std::string start = acq::kStreamStart + acq::head(headOf({2, 3}, 10));
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"silent", {{3000, ""}}, "no reply (Connection timed out)"},
        {"head then silent",
         {{0, "HTTP/1.0 200 OK\n\n"}, {3000, ""}},
         "no reply (Connection timed out)"},
        {"stalled stream",
         {{0, start + twoChannelData(0, 2)}, {3000, ""}},
         "the stream stopped (Connection timed out after 2 scans)"},
        {"endless records",
         {{0, start}, {0, acq::record("NOTE", "x"), false, true}},
         "the stream stopped (Connection timed out after 0 scans)"},
    };
    questaSetTimeout(300);
    for (const Case &c : cases) {
        auto before = std::chrono::steady_clock::now();
        Outcome o = acquireFrom(c.steps, {2, 3});
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - before)
                      .count();
        EXPECT_EQ(o.rc, -1) << c.what;
        EXPECT_NE(o.message.find(c.reason), std::string::npos) << c.what << ": " << o.message;
        EXPECT_LT(ms, 2000) << c.what;  // two acquisitions, each well before the pauses end
    }
}

// A continuous acquisition handed over block by block: the callback's stop reaches the server,
// what comes after it is read to the end record but not handed over, and the call succeeds.
TEST_F(AcquireScripted, CallbackStopsAContinuousAcquisition) {
    const std::string start = acq::kStreamStart + acq::head(headOf({2, 3}, 0));
    ScriptedServer server(
        {{0, start + acq::lost(0, 3) + twoChannelData(3, 5)},
         {5000, twoChannelData(8, 4), false, false, true},
         {0, acq::end(1, 12, 3, "stopped by the client after 12 samples per channel")}});
    Session s(questaSessionOpen(server.host().c_str()));
    struct Seen {
        std::vector<std::pair<unsigned long long, unsigned int>> blocks;
        unsigned long long lost = 0;
        std::vector<unsigned int> raw;
    } seen;
    auto callback = [](void *user, const QuestaAcquisition *info,
                       const QuestaAcquisitionBlock *block) {
        auto *seenHere = static_cast<Seen *>(user);
        seenHere->blocks.emplace_back(block->first, block->scans);
        seenHere->lost += block->lost;
        seenHere->raw.insert(seenHere->raw.end(), block->raw,
                             block->raw + block->scans * info->channels);
        return block->scans > 0 ? 1 : 0;  // stop at the first scans
    };
    const int channels[] = {2, 3};
    QuestaAcquisition info{};
    int rc =
        questaSessionAcquireStream(s.get(), 0, 0, 2, channels, 0, 1000, 0, callback, &seen, &info);
    EXPECT_EQ(rc, 0) << questaSessionMessage(s.get());
    EXPECT_STREQ(questaSessionMessage(s.get()),
                 "stopped by the client after 12 samples per channel (3 samples per channel lost)");
    EXPECT_EQ(seen.blocks,
              (std::vector<std::pair<unsigned long long, unsigned int>>{{0, 0}, {3, 5}}));
    EXPECT_EQ(seen.lost, 3u);
    EXPECT_EQ(seen.raw, twoChannels(3, 5));
    EXPECT_EQ(info.received, 5u);
    EXPECT_EQ(info.taken, 12u);
    EXPECT_EQ(info.endReason, 1);
    EXPECT_EQ(server.afterRequest().rfind("stop\n", 0), 0u) << server.afterRequest();
    EXPECT_EQ(server.request(), "GET /comedi_acquire/0/0/2,3/0/1000/0 HTTP/1.1");
}

// Time spent in the callback is the caller's: a callback slower than the deadline does not
// fail a stream whose records were there in time.
TEST_F(AcquireScripted, TheCallbacksTimeIsNotTheServers) {
    questaSetTimeout(200);
    std::string stream = acq::kStreamStart + acq::head(headOf({2, 3}, 6));
    for (int k = 0; k < 6; ++k) stream += twoChannelData(k, 1);
    ScriptedServer server({{0, stream + acq::end(0, 6, 0, "done")}});
    Session s(questaSessionOpen(server.host().c_str()));
    int calls = 0;
    auto slow = [](void *user, const QuestaAcquisition *, const QuestaAcquisitionBlock *) {
        ++*static_cast<int *>(user);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        return 0;
    };
    const int channels[] = {2, 3};
    EXPECT_EQ(
        questaSessionAcquireStream(s.get(), 0, 0, 2, channels, 0, 1000, 6, slow, &calls, nullptr),
        0)
        << questaSessionMessage(s.get());
    EXPECT_EQ(calls, 6);
}

// The request's rate is the shortest text of the number; arguments the library cannot use are
// refused before anything is sent.
TEST_F(AcquireScripted, RequestTextsAndUnusableArguments) {
    for (auto [rate, text] : {std::pair<double, const char *>{2.5, "2.5"},
                              {1e4, "10000"},
                              {3e6, "3e+06"},
                              {0.1, "0.1"}}) {
        ScriptedServer server({{0, "HTTP/1.0 200 OK\n\n1\n\nno"}});
        Session s(questaSessionOpen(server.host().c_str()));
        const int channel = 5;
        double v[4];
        EXPECT_EQ(questaSessionAcquire(s.get(), 1, 4, 1, &channel, 2, rate, 4, v, nullptr), 1);
        EXPECT_EQ(server.request(),
                  std::string("GET /comedi_acquire/1/4/5/2/") + text + "/4 HTTP/1.1");
    }
    Session s(questaSessionOpen("127.0.0.1:1"));
    int many[17] = {};
    double v[17];
    unsigned int raw[17];
    auto never = [](void *, const QuestaAcquisition *, const QuestaAcquisitionBlock *) {
        return 0;
    };
    EXPECT_EQ(questaSessionAcquire(s.get(), 0, 0, 17, many, 0, 1000, 1, v, nullptr), -1);
    EXPECT_EQ(questaSessionAcquire(s.get(), 0, 0, 0, many, 0, 1000, 1, v, nullptr), -1);
    EXPECT_EQ(questaSessionAcquire(s.get(), 0, 0, 1, nullptr, 0, 1000, 1, v, nullptr), -1);
    EXPECT_EQ(questaSessionAcquire(s.get(), 0, 0, 1, many, 0, 1000, 1, nullptr, nullptr), -1);
    EXPECT_EQ(questaSessionAcquireRaw(s.get(), 0, 0, 1, many, 0, 1000, 0, raw, nullptr), -1);
    EXPECT_EQ(
        questaSessionAcquireStream(s.get(), 0, 0, 1, many, 0, 1000, 0, nullptr, nullptr, nullptr),
        -1);
    EXPECT_EQ(
        questaSessionAcquireStream(nullptr, 0, 0, 1, many, 0, 1000, 0, never, nullptr, nullptr),
        -1);
    EXPECT_EQ(questaSessionConnections(s.get()), 0);
    EXPECT_EQ(questaSessionAcquire(s.get(), 0, 0, 1, many, 0, 1000, 1, v, nullptr), -1);
    EXPECT_EQ(std::string(questaSessionMessage(s.get())).rfind("no connection to 127.0.0.1:1", 0),
              0u);
}

// The simulated board's input channels: 0 and 1 follow the analog outputs, 2 is the 1 Hz sine
// (scan k at (k × period) mod 1 s), 3 to 15 hold fixed voltages.
const double kFixedVolts[] = {0.0,  1.0, -1.0, 2.5, -2.5, 3.3,  4.5,
                              -4.5, 7.5, -7.5, 9.0, 10.0, -12.0};
const double kOutputVolts[] = {1.25, -3.5};  // written to the outputs before each acquisition

double boardVolts(int channel, unsigned long long scan, unsigned long long periodNs) {
    if (channel < 2) return kOutputVolts[channel];
    if (channel == 2) {
        unsigned long long ns = scan * periodNs % 1000000000ull;
        return 5 * std::sin(2 * M_PI * static_cast<double>(ns) / 1e9);
    }
    return kFixedVolts[channel - 3];
}

// The board's sample for a value, clipped to the range as the board's conversion does.
long expectedSample(double volts, int range) {
    return static_cast<long>(morvatest::fromPhys(volts, morvatest::kInputRanges[range]));
}

// The period the simulated board's clock makes of a rate: whole 50 ns ticks, the nearest.
unsigned long long periodFor(double rate) {
    return static_cast<unsigned long long>(std::llround(1e9 / rate / 50)) * 50;
}

long long wallNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

class AcquireReal : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("QUESTA_QUIET", "1", 1);
        questaSetTimeout(0);
        ASSERT_TRUE(server.start());
        s.reset(questaSessionOpen(server.host().c_str()));
        for (int out = 0; out < 2; ++out)
            ASSERT_EQ(questaSessionWritePhys(s.get(), 0, 1, out, 0, kOutputVolts[out]), 0)
                << questaSessionMessage(s.get());
    }
    morvatest::MorvaServer server;
    Session s;
};

// Raw samples one count from the board's own (the two conversions may round a value apart), at
// the scan's own time: a scan out of place is many counts off on the sine at these rates.
void expectBoardScans(const std::vector<unsigned int> &raw, const std::vector<int> &channels,
                      int range, unsigned long long first, unsigned long long periodNs,
                      const char *what) {
    const size_t n = channels.size();
    int wrong = 0;
    for (size_t i = 0; i < raw.size() && wrong < 5; ++i) {
        const unsigned long long scan = first + i / n;
        const long want = expectedSample(boardVolts(channels[i % n], scan, periodNs), range);
        if (std::labs(static_cast<long>(raw[i]) - want) > 1) {
            ADD_FAILURE() << what << ": scan " << scan << " channel " << channels[i % n] << ": "
                          << raw[i] << ", the board's sample is " << want;
            ++wrong;
        }
    }
}

// N samples per channel at several rates (exact periods and one the clock rounds) and channel
// counts: every scan there once, in order, with its value and its time.
TEST_F(AcquireReal, EveryScanHasTheBoardsValueAtItsTime) {
    struct Case {
        std::vector<int> channels;
        int range;
        double rate;
        unsigned long samples;
    };
    const std::vector<Case> cases = {
        {{2}, 0, 1000, 1500},
        {{2, 3, 8, 15}, 0, 3000, 3000},  // 333350 ns: the sine shows a period that drifted
        {{8, 2}, 1, 250, 300},           // range 1 (-5..5 V): 8 V on its rail
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, 10000, 5000},
        {{5, 2, 4, 3}, 2, 250000, 250000},  // 1 MS/s in all, range 2 (0..10 V)
    };
    for (const Case &c : cases) {
        const int n = static_cast<int>(c.channels.size());
        std::vector<double> values(c.samples * n);
        std::vector<unsigned int> raw(c.samples * n);
        QuestaAcquisition info{};
        const long long before = wallNs();
        ASSERT_EQ(questaSessionAcquireRaw(s.get(), 0, 0, n, c.channels.data(), c.range, c.rate,
                                          c.samples, raw.data(), &info),
                  0)
            << questaSessionMessage(s.get());
        char what[64];
        snprintf(what, sizeof what, "%d channels at %g/s", n, c.rate);
        EXPECT_EQ(info.received, c.samples) << what;
        EXPECT_EQ(info.lost, 0u) << what;
        EXPECT_EQ(info.taken, c.samples) << what;
        EXPECT_EQ(info.endReason, 0) << what;
        EXPECT_EQ(info.periodNs, periodFor(c.rate)) << what;
        EXPECT_DOUBLE_EQ(info.rate, 1e9 / static_cast<double>(info.periodNs)) << what;
        EXPECT_EQ(info.rateAsked, c.rate) << what;
        EXPECT_EQ(info.samplesAsked, c.samples) << what;
        EXPECT_EQ(info.range, c.range) << what;
        EXPECT_EQ(info.maxdata, 65535u) << what;
        EXPECT_EQ(info.rangeMin, morvatest::kInputRanges[c.range].min) << what;
        EXPECT_EQ(info.rangeMax, morvatest::kInputRanges[c.range].max) << what;
        // Scan 0 was taken after the call began, and the last one before it returned.
        EXPECT_GE(info.t0Ns, before - 1000000) << what;
        EXPECT_LE(info.t0Ns + static_cast<long long>((c.samples - 1) * info.periodNs), wallNs())
            << what;
        EXPECT_EQ(std::string(questaSessionMessage(s.get())),
                  "done: " + std::to_string(c.samples) + " samples per channel")
            << what;
        expectBoardScans(raw, c.channels, c.range, 0, info.periodNs, what);
        // The same acquisition in volts: the library's conversion of each sample.
        if (c.samples > 5000) continue;
        ASSERT_EQ(questaSessionAcquire(s.get(), 0, 0, n, c.channels.data(), c.range, c.rate,
                                       c.samples, values.data(), &info),
                  0)
            << questaSessionMessage(s.get());
        const comedi_range range = morvatest::kInputRanges[c.range];
        for (size_t i = 0; i < values.size(); ++i) {
            const double want = boardVolts(c.channels[i % n], i / n, info.periodNs);
            const double clipped = std::min(std::max(want, range.min), range.max);
            EXPECT_NEAR(values[i], clipped, 1.01 * (range.max - range.min) / 65535)
                << what << " value " << i;
            if (::testing::Test::HasFailure()) break;
        }
    }
}

// A continuous acquisition handed over block by block, stopped by the callback: the blocks
// follow each other with no gap and no repeat, each scan with its value, and the call succeeds
// with the server's own account of the stop.
TEST_F(AcquireReal, CallbackStopsAContinuousAcquisition) {
    struct Seen {
        unsigned long long next = 0;
        unsigned long long period = 0;
        unsigned long long lost = 0;
        int calls = 0;
        int disorder = 0;
        std::vector<unsigned int> raw;
    } seen;
    auto callback = [](void *user, const QuestaAcquisition *info,
                       const QuestaAcquisitionBlock *block) {
        auto *here = static_cast<Seen *>(user);
        ++here->calls;
        here->period = info->periodNs;
        if (block->first != here->next) ++here->disorder;
        here->next = block->first + block->scans + block->lost;
        here->lost += block->lost;
        here->raw.insert(here->raw.end(), block->raw, block->raw + block->scans * info->channels);
        return here->next >= 3000 ? 1 : 0;
    };
    const std::vector<int> channels = {2, 4};
    QuestaAcquisition info{};
    ASSERT_EQ(questaSessionAcquireStream(s.get(), 0, 0, 2, channels.data(), 0, 2000, 0, callback,
                                         &seen, &info),
              0)
        << questaSessionMessage(s.get());
    EXPECT_EQ(seen.disorder, 0);
    EXPECT_EQ(seen.lost, 0u);
    EXPECT_GT(seen.calls, 10);  // handed over as the scans came, not all at the end
    EXPECT_GE(seen.next, 3000u);
    EXPECT_EQ(info.received, seen.next);
    EXPECT_EQ(info.endReason, 1);
    EXPECT_GE(info.taken, info.received);
    EXPECT_EQ(info.samplesAsked, 0u);
    EXPECT_EQ(std::string(questaSessionMessage(s.get())),
              "stopped by the client after " + std::to_string(info.taken) + " samples per channel");
    expectBoardScans(seen.raw, channels, 0, 0, seen.period, "continuous");
    // The stop left nothing running: the subdevice acquires again at once.
    double v[10];
    EXPECT_EQ(questaSessionAcquire(s.get(), 0, 0, 1, channels.data(), 0, 1000, 5, v, nullptr), 0)
        << questaSessionMessage(s.get());
}

// A callback far slower than the board: the server's ring overflows, the gap comes as a block of
// lost scans between the others, the call still succeeds and counts every lost scan (also those
// the server reported after the stop), and the scans handed over are the board's own at their
// places.
TEST_F(AcquireReal, ASlowCallbackIsToldWhatWasLost) {
    struct Slow {
        unsigned long long next = 0, lost = 0, period = 0;
        int disorder = 0;
        std::chrono::steady_clock::time_point giveUp;
        std::vector<std::pair<unsigned long long, std::vector<unsigned int>>> kept;
    } slow;
    slow.giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    auto callback = [](void *user, const QuestaAcquisition *info,
                       const QuestaAcquisitionBlock *block) {
        auto *w = static_cast<Slow *>(user);
        w->period = info->periodNs;
        if (block->first != w->next) ++w->disorder;
        w->next = block->first + block->scans + block->lost;
        w->lost += block->lost;
        if (block->scans > 0 && w->kept.size() < 50)
            w->kept.emplace_back(block->first,
                                 std::vector<unsigned int>(block->raw, block->raw + block->scans));
        // Twenty times the time the board took for these scans.
        std::this_thread::sleep_for(std::chrono::microseconds(10 * block->scans));
        return w->lost > 0 || std::chrono::steady_clock::now() > w->giveUp ? 1 : 0;
    };
    const int channel = 2;
    QuestaAcquisition info{};
    ASSERT_EQ(
        questaSessionAcquireStream(s.get(), 0, 0, 1, &channel, 0, 2e6, 0, callback, &slow, &info),
        0)
        << questaSessionMessage(s.get());
    ASSERT_GT(slow.lost, 0u) << "no loss reported for a reader that fell behind";
    EXPECT_EQ(slow.disorder, 0);
    EXPECT_EQ(info.received + slow.lost, slow.next);
    EXPECT_GE(info.lost, slow.lost);
    EXPECT_LE(info.received + info.lost, info.taken);
    EXPECT_EQ(info.endReason, 1);
    const std::string message = questaSessionMessage(s.get());
    EXPECT_NE(message.find(" (" + std::to_string(info.lost) + " samples per channel lost)"),
              std::string::npos)
        << message;
    for (const auto &[first, raw] : slow.kept)
        expectBoardScans(raw, {channel}, 0, first, slow.period, "slow reader");
}

// The acquisition has a connection of its own: the callback uses the same session meanwhile. An
// output written mid-acquisition shows on its wired input from then on; a second acquisition of
// the subdevice and a read of a channel outside the acquisition are refused with the server's
// texts; a channel inside it is read.
TEST_F(AcquireReal, TheSessionServesTheCallbackMeanwhile) {
    struct During {
        QuestaSession *session = nullptr;
        std::vector<double> values;
        unsigned long long writtenAt = 0;
        int writeRc = -9, secondRc = -9, outsideRc = -9, insideRc = -9;
        std::string second, outside;
        double inside = 0;
    } during;
    during.session = s.get();
    auto callback = [](void *user, const QuestaAcquisition *info,
                       const QuestaAcquisitionBlock *block) {
        auto *d = static_cast<During *>(user);
        d->values.insert(d->values.end(), block->values,
                         block->values + block->scans * info->channels);
        if (d->writtenAt != 0 || block->first < 200) return 0;
        d->writtenAt = block->first + block->scans;
        d->writeRc = questaSessionWritePhys(d->session, 0, 1, 0, 0, 4.0);
        const int other = 3;
        double v[4];
        d->secondRc = questaSessionAcquire(d->session, 0, 0, 1, &other, 0, 1000, 4, v, nullptr);
        d->second = questaSessionMessage(d->session);
        double ignored = 0;
        d->outsideRc = questaSessionReadPhys(d->session, 0, 0, 5, 0, &ignored);
        d->outside = questaSessionMessage(d->session);
        d->insideRc = questaSessionReadPhys(d->session, 0, 0, 8, 0, &d->inside);
        return 0;
    };
    const std::vector<int> channels = {0, 8};
    const unsigned long samples = 1000;
    ASSERT_EQ(questaSessionAcquireStream(s.get(), 0, 0, 2, channels.data(), 0, 1000, samples,
                                         callback, &during, nullptr),
              0)
        << questaSessionMessage(s.get());
    const std::vector<double> &all = during.values;
    ASSERT_EQ(all.size(), samples * 2);
    EXPECT_EQ(during.writeRc, 0);
    EXPECT_EQ(during.secondRc, 1);
    EXPECT_NE(during.second.find("comedi_acquire: subdevice 0 of /dev/comedi0 is acquiring "
                                 "already (channels 0,8, range 0, 1000 samples/s"),
              std::string::npos)
        << during.second;
    EXPECT_EQ(during.outsideRc, 1);
    EXPECT_NE(during.outside.find("cannot be read until it ends"), std::string::npos)
        << during.outside;
    EXPECT_EQ(during.insideRc, 0);
    const double step = 20.0 / 65535;
    EXPECT_NEAR(during.inside, 3.3, step);
    // Before the write, channel 0 held the output's old value; a few board reads after it, the
    // new one, to the end.
    ASSERT_GT(during.writtenAt, 0u);
    for (size_t k = 0; k < 200; ++k) EXPECT_NEAR(all[2 * k], kOutputVolts[0], step) << k;
    for (size_t k = during.writtenAt + 100; k < samples; ++k)
        EXPECT_NEAR(all[2 * k], 4.0, step) << k;
    for (size_t k = 0; k < samples; ++k) EXPECT_NEAR(all[2 * k + 1], 3.3, step) << k;
}

// What the server refuses comes back as status 1 with its text, and nothing was started.
TEST_F(AcquireReal, RefusalsCarryTheServersText) {
    struct Case {
        int device, subdevice;
        std::vector<int> channels;
        int range;
        double rate;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, 0, {16}, 0, 1000, "channel 16 does not exist on subdevice 0 (16 channels: 0 to 15)"},
        {0, 0, {2, 2}, 0, 1000, "channel 2 is listed twice"},
        {0, 0, {0}, 3, 1000, "range 3 does not exist on subdevice 0 channel 0 (3 ranges: 0 to 2)"},
        {0, 0, {2}, 0, 0, "rate '0' is not a number of samples per second above 0"},
        {0, 0, {2}, 0, -5, "rate '-5' is not a number of samples per second above 0"},
        {0,
         0,
         {2},
         0,
         3e6,
         "rate 3000000 is above the board's limit of 2000000 samples/s per channel with 1 channel"},
        {0, 0, {2}, 0, 0.1, "rate 0.1 is below the board's lowest rate of 0.2328306461 samples/s"},
        {0, 1, {0}, 0, 1000, "subdevice 1 is not an analog input"},
        {0, 7, {0}, 0, 1000, "subdevice 7 does not exist (3 subdevices)"},
        {3, 0, {0}, 0, 1000, "/dev/comedi3: No such file or directory"},
    };
    for (const Case &c : cases) {
        double v[2];
        EXPECT_EQ(questaSessionAcquire(s.get(), c.device, c.subdevice,
                                       static_cast<int>(c.channels.size()), c.channels.data(),
                                       c.range, c.rate, 1, v, nullptr),
                  1)
            << c.text;
        EXPECT_EQ(std::string(questaSessionMessage(s.get())), "comedi_acquire: " + c.text);
    }
    // Nothing was left running: the subdevice acquires at once.
    const int channel = 4;
    double v[3];
    EXPECT_EQ(questaSessionAcquire(s.get(), 0, 0, 1, &channel, 0, 500, 3, v, nullptr), 0)
        << questaSessionMessage(s.get());
    EXPECT_NEAR(v[2], 1.0, 20.0 / 65535);
}

}  // namespace
