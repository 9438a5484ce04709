// Requests that carry everything they need: values in the channel's own units computed with its
// own range (never the one a client kept with comedi_get_range), and the board's description.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "morva_server.h"

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;

namespace {

class Stateless : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(srv.start()) << srv.errors();
        ASSERT_EQ(framed('0', "Comedi input opened successfully"),
                  srv.exchange(request("comedi_open/0/")));
    }
    std::string ask(const std::string &path) { return srv.exchange(request(path)); }
    MorvaServer srv;
};

TEST_F(Stateless, ValuesInTheChannelsOwnUnits) {
    struct Case {
        const char *path;
        char status;
        const char *message;
    } cases[] = {
        // Fixed inputs: 2.5 V on channel 6 in the widest range is a sample's worth below it.
        {"comedi_data_read_phys/0/0/3/0", '0', "0.00015259021896696368"},
        {"comedi_data_read_phys/0/0/6/0", '0', "2.4998855573357748"},
        {"comedi_data_read_phys/0/0/6/1", '0', "2.4999618524452583"},
        // On the rails: the range's limit, not a failure.
        {"comedi_data_read_phys/0/0/14/0", '0', "10"},
        {"comedi_data_read_phys/0/0/15/1", '0', "-5"},
        {"comedi_data_read_phys/0/0/13/1", '0', "5"},
        // Failures: what does not exist named in the server's words, whichever call would meet it
        // first.
        {"comedi_data_read_phys/0/0/16/0", '1',
         "comedi_data_read_phys: channel 16 does not exist on subdevice 0 (16 channels)"},
        {"comedi_data_read_phys/0/7/0/0", '1',
         "comedi_data_read_phys: subdevice 7 does not exist (the board has 3)"},
        {"comedi_data_read_phys/0/0/6/3", '1',
         "comedi_data_read_phys: range 3 does not exist on subdevice 0 channel 6"},
        {"comedi_data_read_phys/0/0/x/0", '1', "comedi_data_read_phys: channel 'x' is not a number"},
        {"comedi_data_read_phys/0/0/6", '1',
         "comedi_data_read_phys: missing parameters; needs subdevice/channel/range"},
        // Writes convert with the output's range; the loop-back input reads them again.
        {"comedi_data_write_phys/0/1/0/0/2.5", '0', "Data was written successfully (sample 40959)"},
        {"comedi_data_read_phys/0/0/0/0", '0', "2.4998855573357748"},
        {"comedi_data_write_phys/0/1/1/0/-10", '0', "Data was written successfully (sample 0)"},
        {"comedi_data_read_phys/0/0/1/0", '0', "-10"},
        {"comedi_data_write_phys/0/1/0/0/1e999", '1',
         "comedi_data_write_phys: value '1e999' is not a finite real number"},
        {"comedi_data_write_phys/0/0/0/0/1", '1', "Invalid argument"},
        {"comedi_data_write_phys/0/1/0/1/1", '1',
         "comedi_data_write_phys: range 1 does not exist on subdevice 1 channel 0"},
        {"comedi_data_write_phys/0/1/2/0/1", '1',
         "comedi_data_write_phys: channel 2 does not exist on subdevice 1 (2 channels)"},
        // A value outside the range is refused, not clamped to its limit: the output keeps what
        // it had, as the loop-back input shows.
        {"comedi_data_write_phys/0/1/0/0/25", '1',
         "comedi_data_write_phys: value 25 is outside range 0 (-10 to 10 V) of subdevice 1 "
         "channel 0; nothing was written"},
        {"comedi_data_write_phys/0/1/0/0/-10.000001", '1',
         "comedi_data_write_phys: value -10.000001 is outside range 0 (-10 to 10 V) of subdevice "
         "1 channel 0; nothing was written"},
        {"comedi_data_read_phys/0/0/0/0", '0', "2.4998855573357748"},
        {"comedi_data_write_phys/0/1/0/0/10", '0', "Data was written successfully (sample 65535)"},
        {"comedi_data_read_phys/0/0/0/0", '0', "10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(framed(c.status, c.message), ask(c.path));
    }
}

// Every value answered reads back as the double it was, and the sine's samples stay within the
// range's limits.
TEST_F(Stateless, ValuesReadBackExactly) {
    for (int i = 0; i < 20; ++i) {
        std::string got = ask("comedi_data_read_phys/0/0/2/0");
        ASSERT_EQ(0u, got.find("HTTP/1.0 200 OK\n\n0\n\n")) << got;
        std::string text = got.substr(20);
        double value = strtod(text.c_str(), nullptr);
        EXPECT_LE(std::fabs(value), 5.001);
        char again[64];
        snprintf(again, sizeof again, "%.17g", value);
        EXPECT_EQ(value, strtod(again, nullptr));
        EXPECT_LE(text.size(), 24u) << text;
    }
}

// Two clients reading the same channel through different ranges at once, while a third keeps
// changing the server-wide range, each get their own range's value.
TEST_F(Stateless, ClientsWithDifferentRangesDoNotMeet) {
    const std::string wide = framed('0', "2.4998855573357748");
    const std::string narrow = framed('0', "2.4999618524452583");
    std::vector<std::thread> clients;
    int wrong[3] = {0, 0, 0};
    for (int who = 0; who < 3; ++who) {
        clients.emplace_back([&, who] {
            for (int i = 0; i < 100; ++i) {
                if (who == 2) {
                    srv.exchange(request("comedi_get_range/0/0/6/" + std::to_string(i % 3)));
                    continue;
                }
                std::string got = srv.exchange(request("comedi_data_read_phys/0/0/6/" +
                                                       std::to_string(who)));
                if (got != (who == 0 ? wide : narrow)) wrong[who]++;
            }
        });
    }
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(0, wrong[0]);
    EXPECT_EQ(0, wrong[1]);
}

TEST_F(Stateless, BoardDescription) {
    EXPECT_EQ(framed('0',
                     "subdevices 3\n"
                     "0 ai channels 16 maxdata 65535 ranges -10:10:V,-5:5:V,0:10:V\n"
                     "1 ao channels 2 maxdata 65535 ranges -10:10:V\n"
                     "2 dio channels 8 maxdata 1 ranges 0:1:V"),
              ask("comedi_board_info/0"));
    // No device open after a failed open: refused like every device operation.
    MorvaServer fresh;
    ASSERT_TRUE(fresh.start()) << fresh.errors();
    EXPECT_EQ(framed('1', "morva: the comedi device is not opened. Try running the comedi_open "
                          "function first."),
              fresh.exchange(request("comedi_board_info/0")));
}

}  // namespace
