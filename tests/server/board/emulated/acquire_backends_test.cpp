// Timed acquisition on both backends of the real server: the simulated board, and comedilib on
// the emulated /dev/comedi0 running the same board's commands (COMEDI_CMDTEST, COMEDI_CMD, reads
// of the device file, COMEDI_CANCEL). Both must set the same rate, take the same samples, stop,
// overflow and refuse alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "acquire_support.h"
#include "board_values.h"
#include "morva_server.h"

using namespace morvatest;

namespace {

struct Backend {
    const char *name;
    bool emulated;
};

void PrintTo(const Backend &backend, std::ostream *out) {
    *out << backend.name;
}

class AcquireOnBoth : public ::testing::TestWithParam<Backend> {
   protected:
    void SetUp() override {
        if (GetParam().emulated) {
            srv.prefix = {EMULATED_BOARD};
            srv.args = {};
        }
        ASSERT_TRUE(srv.start()) << srv.errors();
    }

    void TearDown() override {
        srv.stop();
        EXPECT_EQ(countOf(srv.errors(), "runtime error") + countOf(srv.errors(), "Sanitizer"), 0)
            << srv.errors();
    }

    int ask(const std::string &path) { return sendRequest(srv.port(), request(path)); }

    MorvaServer srv;
};

// The rate the board's clock sets (3000/s is 333350 ns), and every sample of the scans.
TEST_P(AcquireOnBoth, TheBoardsRateAndEverySample) {
    int fd = ask("comedi_acquire/0/0/15,2,0,14/1/3000/300");
    AcqReader reader(fd);
    ASSERT_TRUE(reader.start(5000));
    ASSERT_EQ(reader.status(), "0\n\n") << reader.refusal();
    AcqStream s;
    ASSERT_TRUE(reader.readAll(s, 10000));
    close(fd);
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    EXPECT_EQ(s.head.periodNs, 333350u);
    EXPECT_EQ(s.head.rate, 1e9 / 333350);
    EXPECT_EQ(s.head.asked, 3000.0);
    EXPECT_EQ(s.head.convertNs, 500u);
    EXPECT_EQ(s.head.maxdata, 65535u);
    EXPECT_EQ(s.head.sampleBytes, 2u);
    EXPECT_EQ(s.head.min, -5.0);
    EXPECT_EQ(s.head.max, 5.0);
    ASSERT_EQ(s.scans(), 300u);
    EXPECT_EQ(s.endReason, 0u);
    EXPECT_EQ(s.endText, "done: 300 samples per channel");
    int wrong = 0;
    for (std::size_t i = 0; i < s.scans(); ++i)
        for (unsigned c = 0; c < 4; ++c)
            wrong += s.sample(i, c) != boardSample(s.scanIndex[i], 333350, s.head.channels[c], 1);
    EXPECT_EQ(wrong, 0);
}

// A stop cancels the board's command: the device takes the next one at once.
TEST_P(AcquireOnBoth, StopCancelsTheCommand) {
    for (int round = 0; round < 2; ++round) {
        int fd = ask("comedi_acquire/0/0/2/0/5000/0");
        AcqReader reader(fd);
        ASSERT_TRUE(reader.start(5000));
        ASSERT_EQ(reader.status(), "0\n\n") << "round " << round << ": " << reader.refusal();
        AcqStream s;
        AcqRecord r;
        while (s.scans() < 500 && reader.next(r, 5000)) s.add(r);
        ASSERT_EQ(send(fd, "stop\n", 5, MSG_NOSIGNAL), 5);
        ASSERT_TRUE(reader.readAll(s, 5000));
        close(fd);
        EXPECT_TRUE(s.problems.empty()) << s.problems.front();
        EXPECT_EQ(s.endReason, 1u);
        EXPECT_EQ(s.endTaken, s.scans());
        int wrong = 0;
        for (std::size_t i = 0; i < s.scans(); ++i)
            wrong += s.sample(i, 0) != boardSample(s.scanIndex[i], 200000, 2, 0);
        EXPECT_EQ(wrong, 0);
    }
}

// A server that does not read the board for longer than its buffer holds (2 Mi samples: a
// second at 2,000,000 samples/s) gets the board's overflow: what was taken before it, then END
// with reason 2.
TEST_P(AcquireOnBoth, OverrunWhenTheBoardIsNotRead) {
    int fd = ask("comedi_acquire/0/0/3/0/2000000/0");
    AcqReader reader(fd);
    ASSERT_TRUE(reader.start(5000));
    ASSERT_EQ(reader.status(), "0\n\n") << reader.refusal();
    AcqStream s;
    AcqRecord r;
    ASSERT_TRUE(reader.next(r, 5000));
    s.add(r);
    kill(srv.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(srv.pid(), SIGCONT);
    ASSERT_TRUE(reader.readAll(s, 20000));
    close(fd);
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    EXPECT_EQ(s.endReason, 2u);
    EXPECT_EQ(s.endLost, 0u);
    EXPECT_EQ(s.endTaken, s.scans());
    EXPECT_EQ(s.endText, "overrun: the board's buffer overflowed after " +
                             std::to_string(s.scans()) + " samples per channel");
    std::uint32_t zeroVolt = fromPhys(0.0, kInputRanges[0]);
    int wrong = 0;
    for (std::size_t i = 0; i < s.scans(); ++i) wrong += s.sample(i, 0) != zeroVolt;
    EXPECT_EQ(wrong, 0);
}

// Refusals and single reads meanwhile read the same on both.
TEST_P(AcquireOnBoth, RefusalsAndSingleReadsAlike) {
    const std::string p = "comedi_acquire: ";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"comedi_acquire/0/0/2/0/3000000/10", p + "rate 3000000 is above the board's limit of "
                                                  "2000000 samples/s per channel with 1 channel"},
        {"comedi_acquire/0/0/16/0/1000/10",
         p + "channel 16 does not exist on subdevice 0 (16 channels: 0 to 15)"},
        {"comedi_acquire/0/0/2/3/1000/10",
         p + "range 3 does not exist on subdevice 0 channel 2 (3 ranges: 0 to 2)"},
        {"comedi_acquire/0/2/0/0/1000/10", p + "subdevice 2 is not an analog input"},
        {"comedi_acquire/1/0/2/0/1000/10", p + "/dev/comedi1: No such file or directory"},
    };
    for (const auto &row : rows) {
        int fd = ask(row.first);
        AcqReader reader(fd);
        ASSERT_TRUE(reader.start(5000));
        close(fd);
        EXPECT_EQ(reader.status() + reader.refusal(), "1\n\n" + row.second) << row.first;
    }
    ASSERT_EQ(srv.exchange(request("comedi_open/0")), framed('0', kOpened));
    int fd = ask("comedi_acquire/0/0/4/0/1000/0");
    AcqReader reader(fd);
    ASSERT_TRUE(reader.start(5000));
    AcqRecord r;
    while (reader.next(r, 5000) && r.tag != "DATA") {
    }
    EXPECT_EQ(srv.exchange(request("comedi_data_read/0/0/4/0")),
              framed('0', d(fromPhys(1.0, kInputRanges[0]))));
    EXPECT_EQ(srv.exchange(request("comedi_data_read/0/0/5/0")),
              framed('1',
                     "comedi_data_read: subdevice 0 is acquiring channels 4 in range 0 (for "
                     "127.0.0.1); channel 5 range 0 cannot be read until it ends"));
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Backends, AcquireOnBoth,
                         ::testing::Values(Backend{"Simulated", false}, Backend{"Emulated", true}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
