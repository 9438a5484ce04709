// --no-setup and --read-only through the real binary: every function they cover is refused with
// its own failure reply and does nothing; everything else keeps working.
#include <gtest/gtest.h>

#include "access_test_support.h"
#include "setup_test_support.h"

using namespace morvatest;

namespace {

const char kSetUpOff[] = ": set-up commands are disabled on this server";
const char kWriteOff[] = ": writing is disabled on this server (read-only)";
const char kOpened[] = "Comedi input opened successfully";

void startWith(MorvaServer &server, std::vector<std::string> switches) {
    server.writeFile("comedi-driver.conf", setuptest::kTable);
    server.args = {"--simulate", "--modprobe", FAKE_TOOL, "--comedi-config", FAKE_TOOL};
    server.args.insert(server.args.end(), switches.begin(), switches.end());
    ASSERT_TRUE(server.start()) << server.errors();
}

struct Row {
    std::string path;
    std::string reply;  // the whole reply
};

void expectRows(MorvaServer &server, const std::vector<Row> &rows) {
    for (const Row &r : rows) EXPECT_EQ(server.exchange(request(r.path)), r.reply) << r.path;
}

}  // namespace

TEST(Switches, NoSetupRefusesBothSetUpCommandsAndStartsNoProgram) {
    MorvaServer server;
    startWith(server, {"--no-setup"});
    expectRows(server, {
        {"comedi_modprobe/-v/boardA/", framed('1', std::string("comedi_modprobe") + kSetUpOff)},
        {"comedi_config/-v/0/boardA/", framed('1', std::string("comedi_config") + kSetUpOff)},
        // refused before its parameters are looked at
        {"comedi_modprobe/-v/", framed('1', std::string("comedi_modprobe") + kSetUpOff)},
        {"comedi_config/-v/0/boardZ/", framed('1', std::string("comedi_config") + kSetUpOff)},
        // the board itself is still served, writes included
        {"comedi_open/0", framed('0', kOpened)},
        {"comedi_data_write/0/1/0/0/40000", framed('0', "Data was written successfully")},
        {"comedi_data_read/0/0/0/0", framed('0', "40000")},
    });
    EXPECT_FALSE(setuptest::programRan(server));
    std::string log = server.readFile("log.txt");
    EXPECT_NE(log.find("OUT~"), std::string::npos);
    EXPECT_NE(server.console().find(std::string("morva: comedi_modprobe") + kSetUpOff + "\n"),
              std::string::npos);
}

TEST(Switches, ReadOnlyRefusesEveryWriteAndLeavesTheBoardAsItWas) {
    MorvaServer server;
    startWith(server, {"--read-only"});
    ASSERT_EQ(server.exchange(request("comedi_open/0")), framed('0', kOpened));
    // The outputs as the simulated board starts, read back through their wired inputs.
    const std::vector<std::string> reads = {"comedi_data_read/0/0/0/0", "comedi_data_read/0/0/1/0",
                                            "comedi_dio_read/0/2/3", "comedi_dio_read/0/2/5"};
    std::vector<std::string> before;
    for (const std::string &r : reads) {
        before.push_back(server.exchange(request(r)));
        ASSERT_EQ(before.back().rfind("HTTP/1.0 200 OK\n\n0\n\n", 0), 0u) << r;
    }
    expectRows(server, {
        {"comedi_data_write/0/1/0/0/40000", framed('1', std::string("comedi_data_write") + kWriteOff)},
        {"comedi_data_write/0/1/1/0/1", framed('1', std::string("comedi_data_write") + kWriteOff)},
        {"comedi_dio_write/0/2/3/1", framed('1', std::string("comedi_dio_write") + kWriteOff)},
        {"comedi_dio_config/0/2/3/1", framed('1', std::string("comedi_dio_config") + kWriteOff)},
        {"comedi_data_write/0/2/5/0/1", framed('1', std::string("comedi_data_write") + kWriteOff)},
        {"comedi_dio_write/0", framed('1', std::string("comedi_dio_write") + kWriteOff)},
        {"comedi_data_write_phys/0/1/0/0/2.5",
         framed('1', std::string("comedi_data_write_phys") + kWriteOff)},
        // reads and conversions keep working
        {"comedi_get_maxdata/0/0/0", framed('0', "65535")},
    });
    for (size_t i = 0; i < reads.size(); ++i)
        EXPECT_EQ(server.exchange(request(reads[i])), before[i]) << reads[i] << " changed";
    // The set-up commands are not covered by this switch.
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-v/boardA/")).find("HTTP/1.0 200 OK\n\n0\n\n"),
              0u);
    EXPECT_TRUE(setuptest::programRan(server));
}

// The same writes on a server without the switch do change what is read: the check above can
// tell a refused write from one that was carried out.
TEST(Switches, WithoutTheSwitchTheSameWritesChangeTheBoard) {
    MorvaServer server;
    startWith(server, {});
    ASSERT_EQ(server.exchange(request("comedi_open/0")), framed('0', kOpened));
    std::string analog = server.exchange(request("comedi_data_read/0/0/0/0"));
    std::string line = server.exchange(request("comedi_dio_read/0/2/3"));
    expectRows(server, {
        {"comedi_data_write/0/1/0/0/40000", framed('0', "Data was written successfully")},
        {"comedi_dio_write/0/2/3/1", framed('0', "Data written successfully")},
    });
    std::string written = server.exchange(request("comedi_data_read/0/0/1/0"));
    EXPECT_EQ(server.exchange(request("comedi_data_write_phys/0/1/1/0/2.5")).rfind(
                  "HTTP/1.0 200 OK\n\n0\n\n", 0),
              0u);
    EXPECT_NE(server.exchange(request("comedi_data_read/0/0/1/0")), written);
    EXPECT_NE(server.exchange(request("comedi_data_read/0/0/0/0")), analog);
    EXPECT_NE(server.exchange(request("comedi_dio_read/0/2/3")), line);
}

TEST(Switches, RefusalComesBeforeTheDeviceCheck) {
    MorvaServer server;
    startWith(server, {"--read-only", "--no-setup"});
    // No device is open: the switch still answers first, with its own text.
    expectRows(server, {
        {"comedi_data_write/0/1/0/0/1", framed('1', std::string("comedi_data_write") + kWriteOff)},
        {"comedi_dio_config/0/2/0/1", framed('1', std::string("comedi_dio_config") + kWriteOff)},
        {"comedi_config/-v/0/boardA/", framed('1', std::string("comedi_config") + kSetUpOff)},
        {"comedi_data_read/0/0/0/0",
         framed('1', "morva: the comedi device is not opened. Try running the comedi_open "
                     "function first.")},
    });
}
