// One table of device requests against both backends of the real server: the simulated board
// (--simulate) and comedilib on an emulated /dev/comedi0 that holds the same board. Every row
// must get the same reply from both.
#include <comedilib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "board_values.h"
#include "morva_server.h"

using namespace morvatest;

namespace {

// One backend the suite runs on. `name` becomes part of the test names, so it may hold only
// letters, digits and underscores and must differ from the others; `emulated` decides how startOn
// launches the server.
struct Backend {
    const char *name;
    bool emulated;
};

// Each entry runs the whole suite once more. The rows carry no backend of their own, so a reply
// that differs between the two fails under one of the names.
const Backend kBackends[] = {{"Simulated", false}, {"Emulated", true}};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Backend. Without it a failing test would show the parameter as raw bytes.
void PrintTo(const Backend &backend, std::ostream *out) {
    *out << backend.name;
}

// One request and its expected reply: the path as sent, '0' for success or '1' for failure, and
// the text. expectRows passes the last two through framed, so the text is written without any
// header.
struct Row {
    std::string path;
    char status;
    std::string text;
};

// Starts the server on the given backend in a fresh directory.
void startOn(MorvaServer &srv, const Backend &backend) {
    // The simulated case changes nothing and runs with the prefix and arguments a new MorvaServer
    // comes with.
    if (backend.emulated) {
        // No --unattached here, so the board is already in place when the server starts and
        // comedi_open/0 succeeds without a comedi_config request.
        srv.prefix = {EMULATED_BOARD};
        // A server run as another user has the device through its group, as on a lab machine.
        if (srv.testUser() != nullptr)
            srv.prefix.insert(srv.prefix.end(), {"--device-user", srv.testUser()});
        // Replaces the arguments the server object came with, which the simulated case keeps.
        srv.args = {};
    }
    // A fatal assertion only returns from the function it stands in, which must return void; SetUp
    // has to pass the failure on.
    ASSERT_TRUE(srv.start()) << srv.errors();
}

// GoogleTest builds a new fixture for each test and backend, so every test has its own server and
// a board in its starting state. No test may count on what another wrote.
class BothBackends : public ::testing::TestWithParam<Backend> {
   protected:
    // ASSERT_NO_FATAL_FAILURE turns a failed start into a failure of SetUp itself. GoogleTest then
    // skips the test body but still runs TearDown.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startOn(srv, GetParam())); }

    // Under the emulation a sanitizer reports on the server's standard error.
    void TearDown() override {
        // Stop before reading the errors: some sanitizer reports, such as those on leaks, are
        // written only when the process exits.
        srv.stop();
        EXPECT_TRUE(morvatest::countOf(srv.errors(), "Sanitizer") == 0 &&
                    morvatest::countOf(srv.errors(), "runtime error") == 0)
            << srv.errors();
    }

    // Returns the whole reply with its header, which is why the tests compare against framed(...)
    // and not against bare text.
    std::string ask(const std::string &path) { return srv.exchange(request(path)); }

    // Needed before any device request, since those get kNullDev until an open has succeeded.
    void open() { ASSERT_EQ(ask("comedi_open/0"), framed('0', kOpened)); }

    // Sends the rows in order to the same server, so a row may depend on what earlier ones wrote,
    // opened or selected. Reordering them can change the right answers. A mismatch is reported
    // with its path and the remaining rows still run.
    void expectRows(const std::vector<Row> &rows) {
        for (const Row &row : rows)
            EXPECT_EQ(ask(row.path), framed(row.status, row.text)) << row.path;
    }

    MorvaServer srv;
};

// The subdevices, channels and values here are ones the board accepts, so the missing open is the
// only reason left for a refusal. The two conversions are refused as well, though they read
// nothing from the board.
TEST_P(BothBackends, EveryOperationIsRefusedBeforeOpen) {
    const char *paths[] = {
        "comedi_data_read/0/0/0/0",  "comedi_data_write/0/1/0/0/100", "comedi_get_maxdata/0/0/0",
        "comedi_get_range/0/0/0/0",  "comedi_to_phys/100/65535",      "comedi_from_phys/0/1/65535",
        "comedi_dio_read/0/2/0",     "comedi_dio_write/0/2/0/1",      "comedi_dio_config/0/2/0/1",
        "comedi_get_n_subdevices/0",
    };
    for (const char *path : paths) EXPECT_EQ(ask(path), framed('1', kNullDev)) << path;
}

// The device part of an open is not read as a number: 00 gets kNoFile while 0 opens. The last row
// shows that comedi_get_n_subdevices answers for the device already open, whatever follows in its
// path.
TEST_P(BothBackends, OpeningAndReopening) {
    expectRows({
        {"comedi_open/1", '1', kNoFile},
        {"comedi_open/00", '1', kNoFile},
        {"comedi_open/0", '0', kOpened},
        {"comedi_get_n_subdevices/0", '0', "3"},
        {"comedi_open/123", '1', kNoFile},
        {"comedi_get_n_subdevices/0", '0', "3"},  // a failed open leaves the device open
        {"comedi_open/0", '0', kOpened},
        {"comedi_open/0", '0', kOpened},
        {"comedi_get_n_subdevices/9/8/7", '0', "3"},
    });
}

// The last four rows belong together. Asking for range 3 of an input comes right after a bad
// channel and gets kBadChannel; asking for range 1 of an output comes right after a bad subdevice
// and gets kBadSubdevice. Moving either one changes its expected text.
TEST_P(BothBackends, MaximaAndRanges) {
    open();
    expectRows({
        {"comedi_get_maxdata/0/0/0", '0', "65535"},
        {"comedi_get_maxdata/0/0/15", '0', "65535"},
        {"comedi_get_maxdata/0/1/1", '0', "65535"},
        {"comedi_get_maxdata/0/2/7", '0', "1"},
        {"comedi_get_maxdata/0/3/0", '1', kBadSubdevice},
        {"comedi_get_maxdata/0/-1/0", '1', kBadSubdevice},
        {"comedi_get_maxdata/0/0/16", '1', kBadChannel},
        {"comedi_get_maxdata/0/1/2", '1', kBadChannel},
        {"comedi_get_maxdata/0/2/8", '1', kBadChannel},
        {"comedi_get_range/0/0/0/0", '0', "Min:-10, Max: 10"},
        {"comedi_get_range/0/0/15/1", '0', "Min:-5, Max: 5"},
        {"comedi_get_range/0/0/7/2", '0', "Min:0, Max: 10"},
        {"comedi_get_range/0/1/1/0", '0', "Min:-10, Max: 10"},
        {"comedi_get_range/0/2/0/0", '0', "Min:0, Max: 1"},
        {"comedi_get_range/0/5/0/0", '1', kBadSubdevice},
        {"comedi_get_range/0/0/16/0", '1', kBadChannel},
        // a range past the channel's ranges sets no error number: the last one's text comes back
        {"comedi_get_range/0/1/9/0", '1', kBadChannel},
        {"comedi_get_range/0/0/0/3", '1', kBadChannel},
        {"comedi_get_maxdata/0/8/0", '1', kBadSubdevice},
        {"comedi_get_range/0/1/0/1", '1', kBadSubdevice},
    });
}

// Input 0 is wired to output 0 and both use -10 to 10 V here, so 1234 written to the output reads
// back unchanged from either. The later read of 1234 shows that refused writes leave the output
// alone. In the packed word, channel 65540 is 65536 + 4, which becomes channel 4 with range 1, and
// range 256 keeps only its low 8 bits, 0.
TEST_P(BothBackends, AnalogReadsAndWrites) {
    open();
    expectRows({
        {"comedi_data_read/0/0/3/0", '0', d(fromPhys(0.0, kInputRanges[0]))},
        {"comedi_data_read/anything/0/4/1", '0', d(fromPhys(1.0, kInputRanges[1]))},
        {"comedi_data_read/0/3/0/0", '1', kBadSubdevice},
        {"comedi_data_read/0/-1/0/0", '1', kBadSubdevice},
        {"comedi_data_read/0/0/-1/0", '1', kBadArgument},
        {"comedi_data_read/0/0/16/0", '1', kBadArgument},
        {"comedi_data_read/0/0/0/3", '1', kBadArgument},
        {"comedi_data_read/0/1/0/1", '1', kBadArgument},
        {"comedi_data_read/0/2/8/0", '1', kBadArgument},
        {"comedi_data_write/0/1/0/0/1234", '0', kWritten},
        {"comedi_data_read/0/1/0/0", '0', "1234"},
        {"comedi_data_read/0/0/0/0", '0', "1234"},
        {"comedi_data_write/0/0/0/0/100", '1', kBadArgument},
        {"comedi_data_write/0/4/0/0/100", '1', kBadSubdevice},
        {"comedi_data_write/0/1/2/0/100", '1', kBadChannel},
        {"comedi_data_write/0/1/0/1/100", '1', kBadArgument},
        {"comedi_data_write/0/1/0/0/65536", '1', kBadArgument},
        {"comedi_data_write/0/1/0/0/-1", '1', kBadArgument},
        {"comedi_data_read/0/1/0/0", '0', "1234"},
        // channel and range travel packed in one word: a channel past 16 bits spills into the
        // range, and only the low 8 bits of a range count
        {"comedi_data_read/0/0/65540/0", '0', d(fromPhys(1.0, kInputRanges[1]))},
        {"comedi_data_write/0/1/0/256/777", '0', kWritten},
        {"comedi_data_read/0/1/0/0", '0', "777"},
    });
}

TEST_P(BothBackends, WiredAndFixedInputs) {
    open();
    // Both ends of the scale, the step next to 0, the middle, and 52000, which is about 5.87 V and
    // so lies beyond the 5 V limit of input range 1.
    for (lsampl_t sample : {0u, 1u, 32768u, 52000u, 65535u}) {
        for (unsigned channel = 0; channel < 2; ++channel) {
            std::string out = std::to_string(channel) + "/0/" + std::to_string(sample);
            ASSERT_EQ(ask("comedi_data_write/0/1/" + out), framed('0', kWritten));
            // The expected input sample is found by way of volts: the output sample is converted
            // with the output's range, then back with each input range. Samples 0 and 65535 need a
            // number here too, whereas comedi_to_phys by default gives NaN at both ends.
            double v = toPhysNumber(sample, kOutputRange);
            for (unsigned range = 0; range < 3; ++range) {
                std::string in =
                    "comedi_data_read/0/0/" + std::to_string(channel) + "/" + std::to_string(range);
                EXPECT_EQ(ask(in), framed('0', d(fromPhys(v, kInputRanges[range])))) << in;
            }
        }
    }
    // Volts on input channels 3 to 15, in channel order. Several lie outside some of the ranges,
    // and -12 lies below all three, so clamping at the limits is covered too.
    const double fixed[] = {0.0, 1.0, -1.0, 2.5, -2.5, 3.3, 4.5, -4.5, 7.5, -7.5, 9.0, 10.0, -12.0};
    // The bound must match the length of `fixed`, and 3 + i must stay below the 16 input channels.
    for (unsigned i = 0; i < 13; ++i) {
        for (unsigned range = 0; range < 3; ++range) {
            std::string path =
                "comedi_data_read/0/0/" + std::to_string(3 + i) + "/" + std::to_string(range);
            EXPECT_EQ(ask(path), framed('0', d(fromPhys(fixed[i], kInputRanges[range])))) << path;
        }
    }
    // the sine channel stays within its 5 V
    for (int i = 0; i < 5; ++i) {
        std::string reply = ask("comedi_data_read/0/0/2/0");
        // With an empty text, framed gives only the header, which is 20 characters long. The match
        // proves success and shows that the sample starts at offset 20.
        ASSERT_EQ(reply.compare(0, 20, framed('0', "")), 0) << reply;
        long sample = std::atol(reply.c_str() + 20);
        // The signal changes with time, so only its bounds can be checked: on the -10 to 10 V
        // range, 5 V either way is about a quarter and three quarters of 65535.
        EXPECT_GE(sample, static_cast<long>(fromPhys(-5.0, kInputRanges[0])));
        EXPECT_LE(sample, static_cast<long>(fromPhys(5.0, kInputRanges[0])));
    }
}

// Conversions use the range chosen by the last comedi_get_range. Until one succeeds they get
// kNullDev even with the device open, and a failed one drops the earlier choice, as the row for
// channel 16 shows. The maxdata comes from the request, hence 4095 works on a 16-bit board. Volts
// beyond the range are clamped to 0 or maxdata, while samples at or past the ends are refused.
TEST_P(BothBackends, Conversions) {
    open();
    // The same -5 to 5 V range that the second row selects in the server.
    comedi_range r1 = kInputRanges[1];
    expectRows({
        {"comedi_to_phys/100/65535", '1', kNullDev},
        {"comedi_get_range/0/0/0/1", '0', "Min:-5, Max: 5"},
        {"comedi_to_phys/49151/65535", '0', g(comedi_to_phys(49151, &r1, kMax))},
        {"comedi_to_phys/1/4095", '0', g(comedi_to_phys(1, &r1, 4095))},
        {"comedi_from_phys/0/2.5/65535", '0', d(fromPhys(2.5, r1))},
        {"comedi_from_phys/0/-7/65535", '0', d(fromPhys(-7, r1))},
        {"comedi_to_phys/100/0", '1', "comedi_to_phys: maxdata 0 gives no physical value"},
        {"comedi_to_phys/0/65535", '1',
         "comedi_to_phys: sample 0 is at or beyond the range limit (0 or maxdata 65535)"},
        {"comedi_to_phys/65536/65535", '1',
         "comedi_to_phys: sample 65536 is at or beyond the range limit (0 or maxdata 65535)"},
        {"comedi_from_phys/0/1e9/65535", '0', "65535"},
        {"comedi_from_phys/0/-1e9/65535", '0', "0"},
        {"comedi_get_range/0/0/16/1", '1', kBadChannel},
        {"comedi_to_phys/100/65535", '1', kNullDev},
        {"comedi_from_phys/0/1/65535", '1', kNullDev},
        {"comedi_get_range/0/1/0/0", '0', "Min:-10, Max: 10"},
        {"comedi_to_phys/20000/65535", '0', g(toPhysNumber(20000, kOutputRange))},
        // the range outlives reopening the device, and a failed open leaves both as they were
        {"comedi_open/0", '0', kOpened},
        {"comedi_to_phys/20000/65535", '0', g(toPhysNumber(20000, kOutputRange))},
        {"comedi_open/7", '1', kNoFile},
        {"comedi_to_phys/20000/65535", '0', g(toPhysNumber(20000, kOutputRange))},
        {"comedi_get_n_subdevices/0", '0', "3"},
        {"comedi_open/0", '0', kOpened},
        {"comedi_from_phys/0/7.25/65535", '0', d(fromPhys(7.25, kOutputRange))},
    });
}

TEST_P(BothBackends, DigitalLines) {
    open();
    expectRows({
        {"comedi_dio_read/0/2/3", '0', "0"},
        {"comedi_dio_write/0/2/3/1", '0', kLineWritten},
        {"comedi_dio_read/0/2/3", '0', "1"},
        {"comedi_dio_read/x/2/2", '0', "0"},
        {"comedi_data_read/0/2/3/0", '0', "1"},
        {"comedi_dio_write/0/2/7/1", '0', kLineWritten},
        {"comedi_dio_write/0/2/3/0", '0', kLineWritten},
        {"comedi_dio_read/0/2/3", '0', "0"},
        {"comedi_dio_read/0/2/7", '0', "1"},
        {"comedi_data_write/0/2/5/0/1", '0', kWritten},
        {"comedi_dio_read/0/2/5", '0', "1"},
        {"comedi_data_write/0/2/5/0/2", '1', kBadArgument},
        {"comedi_dio_write/0/2/0/2", '1', kBadArgument},
        {"comedi_dio_read/0/2/8", '1', kBadChannel},
        {"comedi_dio_read/0/2/-1", '1', kBadChannel},
        {"comedi_dio_write/0/0/40/1", '1', kBadChannel},
        {"comedi_dio_write/0/2/8/1", '1', kBadChannel},
        {"comedi_dio_read/0/3/0", '1', kBadSubdevice},
        {"comedi_dio_read/0/0/0", '1', kBadSubdevice},
        {"comedi_dio_write/0/1/0/1", '1', kBadSubdevice},
        // directions
        {"comedi_dio_config/0/2/0/1", '0', kConfigured},
        {"comedi_dio_write/0/2/0/1", '0', kLineWritten},
        {"comedi_dio_config/0/2/0/0", '0', kConfigured},
        {"comedi_dio_read/0/2/0", '0', "1"},
        {"comedi_dio_config/0/2/9/1", '1', kBadChannel},
        {"comedi_dio_config/0/0/0/0", '1', kBadSubdevice},
        {"comedi_dio_config/0/4/0/1", '1', kBadSubdevice},
    });
}

// Requests that look the channel's range up for themselves, and the board's description.
TEST_P(BothBackends, RequestsInTheChannelsOwnUnits) {
    // Has to come before open(), as it checks the refusal without a device.
    expectRows({{"comedi_board_info/0", '1', kNullDev}});
    open();
    expectRows({
        {"comedi_board_info/0", '0',
         "subdevices 3\n"
         "0 ai channels 16 maxdata 65535 ranges -10:10:V,-5:5:V,0:10:V\n"
         "1 ao channels 2 maxdata 65535 ranges -10:10:V\n"
         "2 dio channels 8 maxdata 1 ranges 0:1:V"},
        {"comedi_data_read_phys/0/0/6/0", '0', "2.4998855573357748"},
        {"comedi_data_read_phys/0/0/6/1", '0', "2.4999618524452583"},
        {"comedi_data_read_phys/0/0/14/0", '0', "10"},
        {"comedi_data_read_phys/0/0/15/1", '0', "-5"},
        {"comedi_data_read_phys/0/2/3/0", '0', "0"},
        {"comedi_data_read_phys/0/0/16/0", '1',
         "comedi_data_read_phys: channel 16 does not exist on subdevice 0 (16 channels)"},
        {"comedi_data_read_phys/0/7/0/0", '1',
         "comedi_data_read_phys: subdevice 7 does not exist (the board has 3)"},
        {"comedi_data_read_phys/0/0/6/3", '1',
         "comedi_data_read_phys: range 3 does not exist on subdevice 0 channel 6"},
        {"comedi_data_write_phys/0/1/0/0/2.5", '0', "Data was written successfully (sample 40959)"},
        {"comedi_data_read_phys/0/0/0/0", '0', "2.4998855573357748"},
        {"comedi_data_write_phys/0/1/1/0/-10", '0', "Data was written successfully (sample 0)"},
        {"comedi_data_read_phys/0/0/1/0", '0', "-10"},
        {"comedi_data_write_phys/0/2/4/0/0.75", '0', "Data was written successfully (sample 1)"},
        {"comedi_dio_read/0/2/4", '0', "1"},
        {"comedi_data_write_phys/0/2/4/0/0.25", '0', "Data was written successfully (sample 0)"},
        {"comedi_dio_read/0/2/4", '0', "0"},
        {"comedi_data_write_phys/0/0/0/0/1", '1', kBadArgument},
        {"comedi_data_write_phys/0/1/2/0/1", '1',
         "comedi_data_write_phys: channel 2 does not exist on subdevice 1 (2 channels)"},
        {"comedi_data_write_phys/0/1/0/0/-25", '1',
         "comedi_data_write_phys: value -25 is outside range 0 (-10 to 10 V) of subdevice 1 "
         "channel 0; nothing was written"},
        {"comedi_data_write_phys/0/1/0/1/1", '1',
         "comedi_data_write_phys: range 1 does not exist on subdevice 1 channel 0"},
    });
}

TEST_P(BothBackends, BoardStateOutlivesItsHandles) {
    open();
    expectRows({
        {"comedi_data_write/0/1/0/0/50000", '0', kWritten},
        {"comedi_dio_write/0/2/6/1", '0', kLineWritten},
        {"comedi_open/3", '1', kNoFile},
        {"comedi_open/0", '0', kOpened},
        {"comedi_data_read/0/1/0/0", '0', "50000"},
        {"comedi_data_read/0/0/0/0", '0', "50000"},
        {"comedi_dio_read/0/2/6", '0', "1"},
    });
}

INSTANTIATE_TEST_SUITE_P(Device, BothBackends, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend> &param) {
                             // Gives names such as Device/BothBackends.DigitalLines/Emulated in
                             // place of a bare index.
                             return std::string(param.param.name);
                         });

}  // namespace
