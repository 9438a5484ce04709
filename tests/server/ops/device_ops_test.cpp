// The device operations through the real server on the simulated board; expected conversions
// come from the Comedi library itself.
#include <comedilib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board_values.h"
#include "morva_server.h"

using namespace morvatest;

namespace {

// One request and its expected answer. The text is what follows the result character; framed()
// puts the header and the separators around both, so a row compares the complete reply.
struct Row {
    const char *path;
    // '0' for success, '1' for failure.
    char status;
    std::string text;
};

// A fresh server on the simulated board for each test. Googletest builds a new fixture object
// every time, so the open device, the chosen range and the output values do not pass from one test
// to the next, while within a test they last from request to request.
class Device : public ::testing::Test {
   protected:
    // A fatal failure here keeps googletest from running the test body, so no test talks to a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(srv.start()) << srv.errors(); }

    std::string ask(const std::string &path) { return srv.exchange(request(path)); }

    // The reply and what the server printed for the request from its function line on, once
    // the line `last` (the function line unless given) has come out for it.
    std::pair<std::string, std::string> served(const std::string &path, const std::string &name,
                                               const std::string &last = "") {
        std::string line = "function = " + name + "\n";
        std::string awaited = last.empty() ? line : last;
        // Counted before the request goes out, because the console holds the output of all earlier
        // requests and the same function may have been called before.
        int before = morvatest::countOf(srv.console(), line);
        int awaitedBefore = morvatest::countOf(srv.console(), awaited);
        std::string reply = ask(path);
        // The reply can arrive before the server has printed everything, so the console is read
        // after one more awaited line has come out. EXPECT is used because ASSERT cannot return
        // from a function with a result.
        EXPECT_TRUE(srv.waitConsoleCount(awaited, awaitedBefore + 1)) << path;
        std::string text = srv.console();
        size_t at = 0;
        // Walks to the occurrence that belongs to this request. With two earlier calls, before is
        // 2 and the loop searches three times, each time from behind the previous match, and ends
        // on the third. A search that finds nothing ends the loop with npos, which gives an empty
        // text below.
        for (int seen = 0; seen <= before && at != std::string::npos; ++seen)
            at = text.find(line, seen == 0 ? 0 : at + line.size());
        return {reply, at == std::string::npos ? "" : text.substr(at)};
    }

    // A failed ASSERT returns from this helper alone: the failure is recorded, but the calling
    // test goes on.
    void open() { ASSERT_EQ(ask("comedi_open/0"), framed('0', kOpened)); }

    // The rows run in order on the same server, so a row may rely on what an earlier one opened,
    // selected or wrote.
    void expectRows(const std::vector<Row> &rows) {
        for (const Row &row : rows)
            EXPECT_EQ(ask(row.path), framed(row.status, row.text)) << row.path;
    }

    // Destroyed with the fixture at the end of each test.
    MorvaServer srv;
};

TEST_F(Device, EveryDeviceOperationIsRefusedBeforeOpen) {
    // The last path lacks its parameters and must get the same answer as the others: the check for
    // an open device comes before the check for missing parameters.
    const char *paths[] = {
        "comedi_data_read/0/0/0/0",  "comedi_data_write/0/1/0/0/100",
        "comedi_get_maxdata/0/0/0",  "comedi_get_range/0/0/0/0",
        "comedi_to_phys/100/65535",  "comedi_from_phys/0/1/65535",
        "comedi_dio_read/0/2/0",     "comedi_dio_write/0/2/0/1",
        "comedi_dio_config/0/2/0/1", "comedi_get_n_subdevices/0",
        "comedi_data_read/0",
    };
    for (const char *path : paths) {
        std::string reply = ask(path);
        EXPECT_EQ(reply, framed('1', kNullDev)) << path;
        // 20 characters up to the text and 83 of message. The literal length also catches a change
        // made to the expected text and the server's text alike.
        EXPECT_EQ(reply.size(), 103u) << path;
    }
    // Nothing reached the board: the output still holds its start value (0 V).
    open();
    // Reads the output subdevice itself. The refused write of 100 would show here, as would the
    // refused digital write in the line below.
    EXPECT_EQ(ask("comedi_data_read/0/1/0/0"), framed('0', d(fromPhys(0.0, kOutputRange))));
    EXPECT_EQ(ask("comedi_dio_read/0/2/0"), framed('0', "0"));
}

TEST_F(Device, OnlyDeviceZeroOpens) {
    // The device text is not read as a number, so 00 is not device 0. A failed open before any
    // good one leaves no device, and one after a good open changes nothing for the operations that
    // follow.
    expectRows({
        {"comedi_open/1", '1', kNoFile},
        {"comedi_open/00", '1', kNoFile},
        {"comedi_get_n_subdevices/0", '1', kNullDev},
        {"comedi_open/0", '0', kOpened},
        {"comedi_get_n_subdevices/0", '0', "3"},
        {"comedi_open/123", '1', kNoFile},
        {"comedi_open/0", '0', kOpened},
        {"comedi_get_n_subdevices/0", '0', "3"},
    });
}

// One client's open of a device that does not exist gets its failure reply and takes nothing
// from the others: the device they opened, the range they chose and what they wrote stay, on a
// server that may write and on a read-only one alike.
TEST(DeviceState, AFailedOpenLeavesTheOpenDeviceAsItWas) {
    // The expected answer once range 2 (0 to 10) is selected. The other two input ranges give a
    // different voltage for sample 20000, so a lost or changed range would show.
    const std::string phys = g(toPhysNumber(20000, kInputRanges[2]));
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "--read-only" : "writes allowed");
        MorvaServer srv;
        if (readOnly) srv.args.push_back("--read-only");
        ASSERT_TRUE(srv.start()) << srv.errors();
        // This test is outside the fixture because it needs its own arguments for each server.
        auto ask = [&](const std::string &path) { return srv.exchange(request(path)); };
        ASSERT_EQ(ask("comedi_open/0"), framed('0', kOpened));
        // Besides answering, this request selects the range that comedi_to_phys uses below.
        ASSERT_EQ(ask("comedi_get_range/0/0/0/2"), framed('0', "Min:0, Max: 10"));
        // On the read-only server the write would be refused, so there the output stays at its
        // start value of 0 V.
        if (!readOnly) {
            ASSERT_EQ(ask("comedi_data_write/0/1/0/0/40000"),
                      framed('0', "Data was written successfully"));
        }
        for (const char *failing : {"comedi_open/9", "comedi_open/12", "comedi_open/x"}) {
            SCOPED_TRACE(failing);
            // After each failing open the three requests below check one thing each: the device is
            // still open, the selected range still applies, and the output value is still there,
            // read through its wired input.
            EXPECT_EQ(ask(failing), framed('1', kNoFile));
            EXPECT_EQ(ask("comedi_get_n_subdevices/0"), framed('0', "3"));
            EXPECT_EQ(ask("comedi_to_phys/20000/65535"), framed('0', phys));
            // The 0 V sample is computed with the output range and read in input range 0. Both run
            // from -10 to 10, so the number is the same.
            EXPECT_EQ(ask("comedi_data_read/0/0/0/0"), framed('0', readOnly ? d(fromPhys(0.0, kOutputRange)) : "40000"));
        }
    }
}

TEST_F(Device, OperationsSucceedAndFailAsTheLibraryDoes) {
    open();
    // Two rows near the end follow from the packing. Channel 65540 is 65536 + 4: the low 16 bits
    // give channel 4 and the carry turns range 0 into range 1, so the reply is channel 4's fixed 1
    // V in the range -5 to 5. Range 256 has low 8 bits of 0 and writes as range 0. The same bad
    // channel can give different errors: 16 is a bad channel to comedi_get_maxdata but a bad
    // argument to comedi_data_read. The 1234 read back after the failing writes shows that none of
    // them reached the output.
    expectRows({
        // subdevice count, whatever the request carries
        {"comedi_get_n_subdevices/0", '0', "3"},
        {"comedi_get_n_subdevices/9/8/7/6", '0', "3"},
        // maximum sample values
        {"comedi_get_maxdata/0/0/15", '0', "65535"},
        {"comedi_get_maxdata/0/1/1", '0', "65535"},
        {"comedi_get_maxdata/0/2/7", '0', "1"},
        {"comedi_get_maxdata/0/3/0", '1', kBadSubdevice},
        {"comedi_get_maxdata/0/-1/0", '1', kBadSubdevice},
        {"comedi_get_maxdata/0/0/16", '1', kBadChannel},
        {"comedi_get_maxdata/0/1/2", '1', kBadChannel},
        // ranges
        {"comedi_get_range/0/0/0/0", '0', "Min:-10, Max: 10"},
        {"comedi_get_range/0/0/15/1", '0', "Min:-5, Max: 5"},
        {"comedi_get_range/0/0/7/2", '0', "Min:0, Max: 10"},
        {"comedi_get_range/0/1/1/0", '0', "Min:-10, Max: 10"},
        {"comedi_get_range/0/2/0/0", '0', "Min:0, Max: 1"},
        {"comedi_get_range/0/5/0/0", '1', kBadSubdevice},
        {"comedi_get_range/0/0/16/0", '1', kBadChannel},
        // analog reads: the position 2 is never looked at
        {"comedi_data_read/0/0/3/0", '0', d(fromPhys(0.0, kInputRanges[0]))},
        {"comedi_data_read/anything/0/3/0", '0', d(fromPhys(0.0, kInputRanges[0]))},
        {"comedi_data_read/0/3/0/0", '1', kBadSubdevice},
        {"comedi_data_read/0/0/16/0", '1', kBadArgument},
        {"comedi_data_read/0/0/0/3", '1', kBadArgument},
        {"comedi_data_read/0/1/0/1", '1', kBadArgument},
        {"comedi_data_read/0/2/8/0", '1', kBadArgument},
        // analog writes
        {"comedi_data_write/0/1/0/0/1234", '0', "Data was written successfully"},
        {"comedi_data_read/0/1/0/0", '0', "1234"},
        {"comedi_data_write/0/0/0/0/100", '1', kBadArgument},
        {"comedi_data_write/0/4/0/0/100", '1', kBadSubdevice},
        {"comedi_data_write/0/1/2/0/100", '1', kBadChannel},
        {"comedi_data_write/0/1/0/1/100", '1', kBadArgument},
        {"comedi_data_write/0/1/0/0/65536", '1', kBadArgument},
        {"comedi_data_write/0/1/0/0/-1", '1', kBadArgument},
        {"comedi_data_read/0/1/0/0", '0', "1234"},
        // The library packs channel and range into one word: a channel past 16 bits spills
        // into the range, and only the low 8 bits of a range count.
        {"comedi_data_read/0/0/65540/0", '0', d(fromPhys(1.0, kInputRanges[1]))},
        {"comedi_data_write/0/1/0/256/777", '0', "Data was written successfully"},
        {"comedi_data_read/0/1/0/0", '0', "777"},
    });
}

// A range index past the channel's ranges fails without the library setting an error number,
// so the reply carries the text of the error before it.
TEST_F(Device, UnknownRangeRepeatsTheLastErrorText) {
    open();
    // The rows work in pairs. The first of each sets a library error, and the second, with a range
    // index one past the last, repeats that text. The second pair repeats the subdevice error
    // although subdevice 1 exists, which shows that the text is carried over and not chosen for
    // the request.
    expectRows({
        {"comedi_get_range/0/1/9/0", '1', kBadChannel},
        {"comedi_get_range/0/0/0/3", '1', kBadChannel},
        {"comedi_get_maxdata/0/8/0", '1', kBadSubdevice},
        {"comedi_get_range/0/1/0/1", '1', kBadSubdevice},
    });
}

TEST_F(Device, FailuresPrintTheirLineAfterTheReply) {
    open();
    const struct {
        const char *path;
        const char *name;
        const char *line;
    } rows[] = {
        {"comedi_get_maxdata/0/0/99", "comedi_get_maxdata",
         "server: error in comedi_get_maxdata\n"},
        {"comedi_get_range/0/0/99/0", "comedi_get_range", "server: error in comedi_get_range\n"},
    };
    for (const auto &row : rows) {
        // The awaited line is the error line, since it comes after the function line and after the
        // reply; waiting for the function line could read the console too early.
        auto [reply, console] = served(row.path, row.name, row.line);
        EXPECT_EQ(reply, framed('1', kBadChannel)) << row.path;
        size_t closed = console.find("server:fechando socket secundario");
        size_t line = console.find(row.line);
        ASSERT_NE(line, std::string::npos) << console;
        // Also fails when the closing line is missing, because npos is larger than any position.
        EXPECT_LT(closed, line) << console;
    }
}

TEST_F(Device, MissingParametersAreNeverTakenFromAnEarlierRequest) {
    open();
    // Selects input range 0, which the conversion at the end of the test expects to find
    // unchanged.
    ASSERT_EQ(ask("comedi_get_range/0/0/0/0"), framed('0', "Min:-10, Max: 10"));
    // A long request first, so that a short one finds old tokens if it looks past its end.
    ASSERT_EQ(ask("comedi_data_write/0/1/0/0/1000/x/y/z"),
              framed('0', "Data was written successfully"));
    // The parameter names are part of the reply. They leave out the position after the function
    // name where the server ignores it; comedi_to_phys has no such position, so its sample comes
    // first.
    const struct {
        const char *path;
        const char *needs;
    } rows[] = {
        {"comedi_data_write/0/1/0/0", "subdevice/channel/range/data"},
        {"comedi_data_read/0/0/0", "subdevice/channel/range"},
        {"comedi_get_maxdata/0/0", "subdevice/channel"},
        {"comedi_get_range/0/0/0", "subdevice/channel/range"},
        {"comedi_to_phys/100", "data/maxdata"},
        {"comedi_from_phys/0/1", "value/maxdata"},
        {"comedi_dio_read/0/2", "subdevice/channel"},
        {"comedi_dio_write/0/2/0", "subdevice/channel/value"},
        {"comedi_dio_config/0/2/0", "subdevice/channel/direction"},
    };
    for (const auto &row : rows) {
        std::string path = row.path;
        // The function name is the path up to its first slash, and the reply begins with it.
        std::string name = path.substr(0, path.find('/'));
        EXPECT_EQ(ask(row.path), framed('1', name + ": missing parameters; needs " + row.needs))
            << row.path;
    }
    // The refused write wrote nothing and the refused range request kept the range.
    EXPECT_EQ(ask("comedi_data_read/0/1/0/0"), framed('0', "1000"));
    EXPECT_EQ(ask("comedi_to_phys/1000/65535"),
              framed('0', g(toPhysNumber(1000, kInputRanges[0]))));
}

TEST_F(Device, RangePreconditions) {
    open();
    // The conversions use the range of the last successful comedi_get_range, whichever subdevice
    // it was for. A request that fails in the library clears it, so the conversions after channel
    // 16 are refused until a new range is selected. Sample 49151 shows which range is in force:
    // about 2.5 V in -5 to 5, about 5 V in -10 to 10.
    expectRows({
        {"comedi_to_phys/100/65535", '1', kNullDev},
        {"comedi_from_phys/0/1/65535", '1', kNullDev},
        {"comedi_get_range/0/0/0/1", '0', "Min:-5, Max: 5"},
        {"comedi_to_phys/49151/65535", '0', g(toPhysNumber(49151, kInputRanges[1]))},
        {"comedi_from_phys/0/2.5/65535", '0', d(fromPhys(2.5, kInputRanges[1]))},
        {"comedi_get_range/0/0/16/1", '1', kBadChannel},
        {"comedi_to_phys/100/65535", '1', kNullDev},
        {"comedi_from_phys/0/1/65535", '1', kNullDev},
        {"comedi_get_range/0/1/0/0", '0', "Min:-10, Max: 10"},
        {"comedi_to_phys/49151/65535", '0', g(toPhysNumber(49151, kOutputRange))},
        {"comedi_from_phys/0/2.5/65535", '0', d(fromPhys(2.5, kOutputRange))},
    });
}

TEST_F(Device, RangeOutlivesReopeningTheDevice) {
    open();
    ASSERT_EQ(ask("comedi_get_range/0/0/0/2"), framed('0', "Min:0, Max: 10"));
    // Both answers are computed once and compared after a repeated open, a failed open and another
    // good one, so the range has to survive all three.
    const std::string phys = g(toPhysNumber(20000, kInputRanges[2]));
    const std::string sample = d(fromPhys(7.25, kInputRanges[2]));
    expectRows({
        {"comedi_open/0", '0', kOpened},
        {"comedi_to_phys/20000/65535", '0', phys},
        {"comedi_from_phys/0/7.25/65535", '0', sample},
        {"comedi_open/7", '1', kNoFile},
        {"comedi_to_phys/20000/65535", '0', phys},
        {"comedi_open/0", '0', kOpened},
        {"comedi_to_phys/20000/65535", '0', phys},
        {"comedi_from_phys/0/7.25/65535", '0', sample},
    });
}

TEST_F(Device, OutputIsReadOnItsWiredInputInTheAskedRange) {
    open();
    // Both ends with their neighbours, the middle, and values between. Some voltages lie outside
    // the narrower input ranges: 52000 is about 5.87 V, above the range -5 to 5, and 12345 is
    // about -6.2 V, below the range 0 to 10.
    const lsampl_t samples[] = {0, 1, 12345, 32768, 40000, 52000, 65534, 65535};
    for (unsigned channel = 0; channel < 2; ++channel) {
        for (lsampl_t sample : samples) {
            std::string out = std::to_string(channel) + "/0/" + std::to_string(sample);
            ASSERT_EQ(ask("comedi_data_write/0/1/" + out),
                      framed('0', "Data was written successfully"));
            // The voltage on the wire follows from the output range; the same voltage is then
            // converted back in each input range.
            double volts = toPhysNumber(sample, kOutputRange);
            for (unsigned range = 0; range < 3; ++range) {
                std::string in =
                    "comedi_data_read/0/0/" + std::to_string(channel) + "/" + std::to_string(range);
                // A voltage outside the input range is expected at the end of the scale, since
                // comedi_from_phys limits its result to 0 and the maximum.
                EXPECT_EQ(ask(in), framed('0', d(fromPhys(volts, kInputRanges[range]))))
                    << in << " after writing " << sample;
            }
        }
    }
    // In its own range the input gives back exactly the sample written.
    ASSERT_EQ(ask("comedi_data_write/0/1/1/0/40000"), framed('0', "Data was written successfully"));
    EXPECT_EQ(ask("comedi_data_read/0/0/1/0"), framed('0', "40000"));
    EXPECT_EQ(ask("comedi_data_read/0/0/0/0"), framed('0', "65535"));  // channel 0 kept its own
}

TEST_F(Device, FixedInputChannelsHoldTheirDocumentedVoltages) {
    open();
    // Entry i is the voltage of input channel 3 + i, so the 13 entries cover channels 3 to 15. The
    // last one, -12 V, lies below all three ranges and reads as sample 0 in each.
    const double fixed[] = {0.0, 1.0, -1.0, 2.5, -2.5, 3.3, 4.5, -4.5, 7.5, -7.5, 9.0, 10.0, -12.0};
    // The bound is the number of entries in the table; an added entry needs it raised.
    for (unsigned i = 0; i < 13; ++i) {
        for (unsigned range = 0; range < 3; ++range) {
            std::string path =
                "comedi_data_read/0/0/" + std::to_string(3 + i) + "/" + std::to_string(range);
            EXPECT_EQ(ask(path), framed('0', d(fromPhys(fixed[i], kInputRanges[range]))))
                << path;
        }
    }
}

TEST_F(Device, SineChannelStaysWithinItsAmplitudeAndMoves) {
    open();
    // In the range -10 to 10 the amplitude of 5 V gives the samples 16384 and 49151 as limits.
    const lsampl_t low = fromPhys(-5.0, kInputRanges[0]);
    const lsampl_t high = fromPhys(5.0, kInputRanges[0]);
    std::set<std::string> seen;
    for (int i = 0; i < 12; ++i) {
        std::string reply = ask("comedi_data_read/0/0/2/0");
        // The 20 characters up to the text must say success; the sample starts right behind them,
        // which is where atol begins.
        ASSERT_EQ(reply.compare(0, 20, framed('0', "")), 0) << reply;
        long sample = std::atol(reply.c_str() + 20);
        EXPECT_GE(sample, static_cast<long>(low));
        EXPECT_LE(sample, static_cast<long>(high));
        seen.insert(reply);
        // Spreads the twelve reads over roughly 0.4 seconds, so that they fall on different parts
        // of the wave.
        std::this_thread::sleep_for(std::chrono::milliseconds(37));
    }
    // Half of the reads may repeat a value. A sine passes the same voltage more than once, so
    // asking for twelve different replies would fail by chance.
    EXPECT_GE(seen.size(), 6u);
}

TEST_F(Device, ToPhysConvertsAsTheLibraryWithItsConsoleLines) {
    open();
    for (unsigned range = 0; range < 3; ++range) {
        // The header and its blank line take 17 characters, so these three are the result and its
        // separator. The text after them differs from range to range and is not compared here.
        ASSERT_EQ(ask("comedi_get_range/0/0/0/" + std::to_string(range)).substr(17, 3), "0\n\n");
        // A copy, because the library function takes a pointer to a range that is not const.
        comedi_range r = kInputRanges[range];
        // 0 and 65535 are left out: at the ends of the scale the conversion has no value, which
        // the next test covers.
        for (lsampl_t sample : {1u, 1000u, 32767u, 32768u, 65534u}) {
            std::string path = "comedi_to_phys/" + std::to_string(sample) + "/65535";
            auto [reply, console] = served(path, "comedi_to_phys");
            double expected = comedi_to_phys(sample, &r, kMax);
            EXPECT_EQ(reply, framed('0', g(expected))) << path;
            // \xe9 is a single byte, the accented e of Latin-1, and not valid UTF-8 by itself. The
            // console text is compared byte by byte, so an editor or a change that re-encodes it
            // breaks the match.
            std::string lines =
                "data: " + std::to_string(sample) + ", maxdata: 65535\nunit: 0, min: " + g(r.min) +
                ", max: " + g(r.max) + "\nValor FISICO \xe9 : " + g(expected) + "\n";
            // Searched together with the function line, so the three lines must follow it with
            // nothing between.
            EXPECT_NE(console.find("function = comedi_to_phys\n" + lines), std::string::npos)
                << console;
        }
    }
}

// The library sets no error number when a conversion has no value: the reply says why instead
// of repeating an earlier, unrelated error's text.
TEST_F(Device, ToPhysAtTheRailsSaysTheSampleIsAtTheLimit) {
    open();
    ASSERT_EQ(ask("comedi_get_range/0/0/0/0"), framed('0', "Min:-10, Max: 10"));
    // An analog output has no digital lines, so this fails and leaves a subdevice error behind. If
    // a conversion reply repeated the last error, it would show that text.
    ASSERT_EQ(ask("comedi_dio_read/0/1/0"), framed('1', kBadSubdevice));  // sets the last error
    // -1/-1 stands for 4294967295 in 32 bits for both numbers, so the sample equals its maximum
    // and counts as being at the limit; the reply prints both as -1. A maximum of 0 is told apart
    // and gets its own text, although the sample 100 is beyond it.
    const struct {
        const char *path;
        const char *text;
    } rows[] = {
        {"comedi_to_phys/0/65535",
         "comedi_to_phys: sample 0 is at or beyond the range limit (0 or maxdata 65535)"},
        {"comedi_to_phys/65535/65535",
         "comedi_to_phys: sample 65535 is at or beyond the range limit (0 or maxdata 65535)"},
        {"comedi_to_phys/-1/-1",
         "comedi_to_phys: sample -1 is at or beyond the range limit (0 or maxdata -1)"},
        {"comedi_to_phys/100/0", "comedi_to_phys: maxdata 0 gives no physical value"},
    };
    for (const auto &row : rows) {
        // Waits for the last of the three lines checked below, so that the earlier two are already
        // in the console text.
        auto [reply, console] =
            served(row.path, "comedi_to_phys", "server: error in comedi_to_phys\n");
        EXPECT_EQ(reply, framed('1', row.text)) << row.path;
        size_t valor = console.find(std::string("Valor FISICO \xe9 : nan\nMsg de erro do to_phys ") +
                                    row.text + "\n");
        size_t closed = console.find("server:fechando socket secundario");
        size_t after = console.find("server: error in comedi_to_phys\n");
        ASSERT_NE(valor, std::string::npos) << console;
        ASSERT_NE(after, std::string::npos) << console;
        // The conversion's own lines come out before the socket is closed, the general error line
        // after it.
        EXPECT_LT(valor, closed);
        EXPECT_LT(closed, after);
    }
}

TEST_F(Device, FromPhysReadsARealNumber) {
    open();
    ASSERT_EQ(ask("comedi_get_range/0/0/0/0"), framed('0', "Min:-10, Max: 10"));
    // The forms cover signs, an exponent and a missing digit on either side of the point. 11 and
    // -11 lie outside -10 to 10 and give 65535 and 0 without an error. 9.99969 gives 65534, one
    // step below the top.
    const struct {
        const char *text;
        double value;
    } rows[] = {
        {"2.7", 2.7},   {"-5", -5.0},  {"0", 0.0},   {"9.99969", 9.99969}, {"11", 11.0},
        {"-11", -11.0}, {"1e1", 10.0}, {".5", 0.5},  {"+3.", 3.0},
    };
    for (const auto &row : rows) {
        std::string path = std::string("comedi_from_phys/0/") + row.text + "/65535";
        EXPECT_EQ(ask(path), framed('0', d(fromPhys(row.value, kInputRanges[0])))) << path;
    }
    // The maximum given is the one the conversion uses.
    comedi_range r = kInputRanges[0];
    // With maximum 4095 the value 2.7 becomes 2600, where 65535 would give 41615.
    EXPECT_EQ(ask("comedi_from_phys/0/2.7/4095"), framed('0', d(comedi_from_phys(2.7, &r, 4095))));
    // A maximum of 0 is accepted here and gives sample 0, unlike in comedi_to_phys, which refuses
    // it.
    EXPECT_EQ(ask("comedi_from_phys/0/2.7/0"), framed('0', "0"));
}

TEST_F(Device, CloseLeavesTheDeviceUsable) {
    open();
    // A close is answered with nothing, not even a header. Going through served() makes sure the
    // server has come to the request before the device is used again.
    EXPECT_EQ(served("comedi_close/0", "comedi_close").first, "");
    // No open in between: the close request does not take the device away from the clients that
    // still use it.
    EXPECT_EQ(ask("comedi_get_n_subdevices/0"), framed('0', "3"));
    EXPECT_EQ(ask("comedi_get_maxdata/0/0/0"), framed('0', "65535"));
}

TEST_F(Device, DigitalLinesHoldWhatIsWritten) {
    open();
    expectRows({
        {"comedi_dio_read/0/2/3", '0', "0"},
        {"comedi_dio_write/0/2/3/1", '0', "Data written successfully"},
        {"comedi_dio_read/0/2/3", '0', "1"},
        {"comedi_dio_read/x/2/2", '0', "0"},
        {"comedi_dio_read/0/2/4", '0', "0"},
        {"comedi_data_read/0/2/3/0", '0', "1"},  // the line read as a one-bit sample
        {"comedi_dio_write/0/2/7/1", '0', "Data written successfully"},
        {"comedi_dio_write/0/2/3/0", '0', "Data written successfully"},
        {"comedi_dio_read/0/2/3", '0', "0"},
        {"comedi_dio_read/0/2/7", '0', "1"},
        {"comedi_data_write/0/2/5/0/1", '0', "Data was written successfully"},
        {"comedi_dio_read/0/2/5", '0', "1"},
        // failures
        {"comedi_dio_write/0/2/0/2", '1', kBadArgument},
        {"comedi_dio_read/0/2/8", '1', kBadChannel},
        {"comedi_dio_write/0/2/8/1", '1', kBadChannel},
        {"comedi_dio_read/0/3/0", '1', kBadSubdevice},
        {"comedi_dio_read/0/0/0", '1', kBadSubdevice},     // analog input
        {"comedi_dio_write/0/1/0/1", '1', kBadSubdevice},  // analog output
        {"comedi_dio_read/0/2/0", '0', "0"},
    });
}

TEST_F(Device, DirectionOperation) {
    open();
    expectRows({
        {"comedi_dio_config/0/2/0/1", '0', "Device configured properly"},
        {"comedi_dio_write/0/2/0/1", '0', "Data written successfully"},
        {"comedi_dio_config/0/2/0/0", '0', "Device configured properly"},
        {"comedi_dio_read/0/2/0", '0', "1"},
        {"comedi_dio_config/0/2/9/1", '1', kBadChannel},
        {"comedi_dio_config/0/0/0/0", '1', kBadSubdevice},
        {"comedi_dio_config/0/4/0/1", '1', kBadSubdevice},
        // any other direction is refused before anything is called
        {"comedi_dio_config/0/2/99/2", '1',
         "comedi_dio_config: direction '2' is not 0 (input) or 1 (output)"},
        {"comedi_dio_config/0/9/0/-1", '1',
         "comedi_dio_config: direction '-1' is not 0 (input) or 1 (output)"},
        {"comedi_dio_config/0/2/0/5", '1',
         "comedi_dio_config: direction '5' is not 0 (input) or 1 (output)"},
    });
}

// A parameter that is not a whole number in 32 bits is refused by name before anything reaches
// the board: nothing is written, and the output keeps what it held.
TEST_F(Device, NumbersAreReadWhole) {
    open();
    // The limits tried lie one past each end: 4294967296 above the largest unsigned and
    // -2147483649 below the smallest signed 32-bit number. A leading tab is refused and shown as
    // \t in the reply. The comedi_get_range row in the middle selects a range, so that a missing
    // range cannot be the reason why the conversions after it are refused. 1e999 is a well-formed
    // number but too large for a double, so it is not finite.
    expectRows({
        {"comedi_data_write/0/1/0/0/40000", '0', "Data was written successfully"},
        {"comedi_data_write/0/1/0/0/x", '1', "comedi_data_write: data 'x' is not a number"},
        {"comedi_data_write/0/1/0/0/6x", '1', "comedi_data_write: data '6x' is not a number"},
        {"comedi_data_write/0/1/0/0/1e3", '1', "comedi_data_write: data '1e3' is not a number"},
        {"comedi_data_write/0/1/0/0/4294967296", '1',
         "comedi_data_write: data '4294967296' is out of range"},
        {"comedi_data_write/0/1/0/0/-2147483649", '1',
         "comedi_data_write: data '-2147483649' is out of range"},
        {"comedi_data_write/0/1/0/0/+", '1', "comedi_data_write: data '+' is not a number"},
        {"comedi_data_write/0/1/0/0/\t5", '1', "comedi_data_write: data '\\t5' is not a number"},
        {"comedi_data_read/0/1/0/0", '0', "40000"},
        {"comedi_data_read/0/s/0/0", '1', "comedi_data_read: subdevice 's' is not a number"},
        {"comedi_data_read/0/0/c/0", '1', "comedi_data_read: channel 'c' is not a number"},
        {"comedi_data_read/0/0/0/r", '1', "comedi_data_read: range 'r' is not a number"},
        {"comedi_get_maxdata/0/0/0.5", '1', "comedi_get_maxdata: channel '0.5' is not a number"},
        {"comedi_get_range/0/0/0/0x1", '1', "comedi_get_range: range '0x1' is not a number"},
        {"comedi_dio_write/0/2/1/on", '1', "comedi_dio_write: value 'on' is not a number"},
        {"comedi_dio_read/0/2/one", '1', "comedi_dio_read: channel 'one' is not a number"},
        {"comedi_dio_config/0/2/1/out", '1', "comedi_dio_config: direction 'out' is not a number"},
        {"comedi_get_range/0/0/0/0", '0', "Min:-10, Max: 10"},
        {"comedi_to_phys/1e2/65535", '1', "comedi_to_phys: data '1e2' is not a number"},
        {"comedi_to_phys/100/max", '1', "comedi_to_phys: maxdata 'max' is not a number"},
        {"comedi_from_phys/0/abc/65535", '1',
         "comedi_from_phys: value 'abc' is not a finite real number"},
        {"comedi_from_phys/0/nan/65535", '1',
         "comedi_from_phys: value 'nan' is not a finite real number"},
        {"comedi_from_phys/0/-inf/65535", '1',
         "comedi_from_phys: value '-inf' is not a finite real number"},
        {"comedi_from_phys/0/1e999/65535", '1',
         "comedi_from_phys: value '1e999' is not a finite real number"},
        {"comedi_from_phys/0/0x10/65535", '1',
         "comedi_from_phys: value '0x10' is not a finite real number"},
        {"comedi_from_phys/0/1/65535.0", '1', "comedi_from_phys: maxdata '65535.0' is not a number"},
        // -1 is the 32 bits of 4294967295 (replies print samples with %d): a number, too large
        // for this output
        {"comedi_data_write/0/1/0/0/-1", '1', kBadArgument},
        {"comedi_data_read/0/1/0/0", '0', "40000"},
    });
}

TEST_F(Device, BoardStateOutlivesItsHandles) {
    open();
    // Between writing and reading stand a failed open and a second good one. The values belong to
    // the board and not to the handle, so the output, its wired input and the digital line all
    // keep them.
    expectRows({
        {"comedi_data_write/0/1/0/0/50000", '0', "Data was written successfully"},
        {"comedi_dio_write/0/2/6/1", '0', "Data written successfully"},
        {"comedi_open/3", '1', kNoFile},
        {"comedi_open/0", '0', kOpened},
        {"comedi_data_read/0/1/0/0", '0', "50000"},
        {"comedi_data_read/0/0/0/0", '0', "50000"},
        {"comedi_dio_read/0/2/6", '0', "1"},
    });
}

// Without --simulate every call goes to the library and the device files.
TEST(ComediBackend, MissingDeviceFileGivesTheLibraryText) {
    struct stat st;
    // With a real device file the open might succeed, and the expected error would not occur.
    if (stat("/dev/comedi5", &st) == 0) GTEST_SKIP() << "/dev/comedi5 exists here";
    // The library is called directly in the test process, so the text expected from the server
    // comes from the library on this machine.
    comedi_t *dev = comedi_open("/dev/comedi5");
    ASSERT_EQ(dev, nullptr);
    std::string text = comedi_strerror(comedi_errno());
    // Also ties kNoFile, which the simulated board is tested against, to the library's real text.
    EXPECT_EQ(text, kNoFile);

    MorvaServer srv;
    // Clears the default arguments and with them --simulate, so start() runs the server on the
    // real library.
    srv.args = {};
    ASSERT_TRUE(srv.start()) << srv.errors();
    EXPECT_EQ(srv.exchange(request("comedi_open/5")), framed('1', text));
    // The failed open left no device behind, so the next operation is refused as it is before any
    // open.
    EXPECT_EQ(srv.exchange(request("comedi_get_maxdata/0/0/0")), framed('1', kNullDev));
}

}  // namespace
