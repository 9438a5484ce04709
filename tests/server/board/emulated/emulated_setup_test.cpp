// The comedilib backend on the emulated device beyond the table: a board attached and detached
// with the machine's real comedi_config, and a long run of re-opens, reads and writes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_values.h"
#include "morva_server.h"

using morvatest::framed;
using morvatest::kNullDev;
using morvatest::kOpened;
using morvatest::MorvaServer;
using morvatest::request;

namespace {

const char kComediConfig[] = "/usr/sbin/comedi_config";
const char kNoDevice[] = "No such device";
const char kTable[] = "emu:comedi_test:morva_sim\nghost:nothing:no_such_board\n";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The value of one variable in a process's environment.
std::string environOf(pid_t pid, const std::string &name) {
    std::string all = slurp("/proc/" + std::to_string(pid) + "/environ");
    std::string key = name + "=";
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        if (all.compare(at, key.size(), key) == 0)
            return all.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return "";
}

// Runs comedi_config with its arguments in the server's emulation, as a second client of the
// same device; its exit status.
int configInServersEmulation(const MorvaServer &srv, const std::vector<std::string> &args) {
    std::string dir = environOf(srv.pid(), "UMOCKDEV_DIR");
    std::string preload = environOf(srv.pid(), "LD_PRELOAD");
    if (dir.empty()) return -1;
    pid_t child = fork();
    if (child == 0) {
        setenv("UMOCKDEV_DIR", dir.c_str(), 1);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        std::vector<char *> argv{const_cast<char *>(kComediConfig)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(kComediConfig, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int openDescriptors(pid_t pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count - 2;
}

long residentKb(pid_t pid) {
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

class EmulatedSetup : public ::testing::Test {
   protected:
    void SetUp() override {
        if (access(kComediConfig, X_OK) != 0) GTEST_SKIP() << "no " << kComediConfig;
        record = srv.dir() + "/.devconfig";
        srv.prefix = {EMULATED_BOARD, "--unattached", "--record", record};
        // A server run as another user has the device through its group, as on a lab machine.
        if (srv.testUser() != nullptr)
            srv.prefix.insert(srv.prefix.begin() + 1, {"--device-user", srv.testUser()});
        srv.args = {"--comedi-config", kComediConfig};
        srv.writeFile("comedi-driver.conf", kTable);
        ASSERT_TRUE(srv.start()) << srv.errors();
    }

    // Under the emulation a sanitizer reports on the server's standard error.
    void TearDown() override {
        srv.stop();
        EXPECT_TRUE(morvatest::countOf(srv.errors(), "Sanitizer") == 0 &&
                    morvatest::countOf(srv.errors(), "runtime error") == 0)
            << srv.errors();
    }

    std::string ask(const std::string &path) { return srv.exchange(request(path)); }

    std::string record;
    MorvaServer srv;
};

TEST_F(EmulatedSetup, RealComediConfigAttachesTheBoardThroughTheServer) {
    // Unattached, the device file opens but the library finds no board behind it.
    EXPECT_EQ(ask("comedi_open/0"), framed('1', kNoDevice));
    EXPECT_EQ(ask("comedi_get_n_subdevices/0"), framed('1', kNullDev));

    // A board that no driver knows: comedi_config's own words, then the failure reply.
    EXPECT_EQ(
        ask("comedi_config/-v/0/ghost/1"),
        "Configure failed!: Input/output error\n"
        "Check kernel log for more information\n"
        "Possible reasons for failure:\n"
        "  Driver not found\n" +
            framed('1', "Device no_such_board not configured. (comedi_config exit status 1)"));
    EXPECT_EQ(ask("comedi_open/0"), framed('1', kNoDevice));

    // The known board, with the options the client gave.
    EXPECT_EQ(ask("comedi_config/-v/0/emu/0x300,5"), framed('0', "Device morva_sim configured."));
    EXPECT_EQ(slurp(record), "refused no_such_board 1\nattach morva_sim 768,5\n");
    EXPECT_EQ(ask("comedi_open/0"), framed('0', kOpened));
    EXPECT_EQ(ask("comedi_get_n_subdevices/0"), framed('0', "3"));
    EXPECT_EQ(ask("comedi_data_write/0/1/1/0/40000"), framed('0', "Data was written successfully"));
    EXPECT_EQ(ask("comedi_data_read/0/0/1/0"), framed('0', "40000"));

    // A device holds one board: a second attach is refused and the first one goes on working.
    EXPECT_EQ(ask("comedi_config/-v/0/emu/"),
              "Configure failed!: Device or resource busy\n"
              "Check kernel log for more information\n"
              "Possible reasons for failure:\n"
              "  Already configured\n" +
                  framed('1', "Device morva_sim not configured. (comedi_config exit status 1)"));
    EXPECT_EQ(ask("comedi_data_read/0/0/1/0"), framed('0', "40000"));
}

TEST_F(EmulatedSetup, DetachedUnderAnOpenDeviceAndAttachedAgain) {
    ASSERT_EQ(ask("comedi_config/-q/0/emu/"), framed('0', "Device morva_sim configured."));
    ASSERT_EQ(ask("comedi_open/0"), framed('0', kOpened));
    ASSERT_EQ(ask("comedi_get_range/0/0/0/0"), framed('0', "Min:-10, Max: 10"));
    ASSERT_EQ(ask("comedi_dio_write/0/2/1/1"), framed('0', "Data written successfully"));

    // Another program detaches the board while the server holds the device open.
    ASSERT_EQ(configInServersEmulation(srv, {"-r", "/dev/comedi0"}), 0);
    EXPECT_EQ(slurp(record), "attach morva_sim\ndetach\n");
    // What the library read at open it still answers; anything that reaches the driver fails.
    EXPECT_EQ(ask("comedi_get_n_subdevices/0"), framed('0', "3"));
    EXPECT_EQ(ask("comedi_data_read/0/0/3/0"), framed('1', kNoDevice));
    EXPECT_EQ(ask("comedi_dio_read/0/2/1"), framed('1', kNoDevice));
    EXPECT_EQ(ask("comedi_data_write/0/1/0/0/5"), framed('1', kNoDevice));
    EXPECT_EQ(ask("comedi_dio_config/0/2/1/1"), framed('1', kNoDevice));
    // Opening fails too, and leaves the handle the server has as it was.
    EXPECT_EQ(ask("comedi_open/0"), framed('1', kNoDevice));
    EXPECT_EQ(ask("comedi_get_n_subdevices/0"), framed('0', "3"));
    EXPECT_EQ(ask("comedi_data_read/0/0/3/0"), framed('1', kNoDevice));

    // Attached again: a fresh board, lines back at 0.
    ASSERT_EQ(ask("comedi_config/-q/0/emu/"), framed('0', "Device morva_sim configured."));
    EXPECT_EQ(ask("comedi_open/0"), framed('0', kOpened));
    EXPECT_EQ(ask("comedi_dio_read/0/2/1"), framed('0', "0"));
    EXPECT_EQ(ask("comedi_data_read/0/1/0/0"), framed('0', "32768"));
}

// Every write and read goes through a handle opened for it: a thousand rounds leave the server
// with the descriptors and, within a page or two, the memory it had after the first hundred.
TEST_F(EmulatedSetup, AThousandReopensLeakNoHandleOrMemory) {
    ASSERT_EQ(ask("comedi_config/-q/0/emu/"), framed('0', "Device morva_sim configured."));
    int descriptors = -1;
    long resident = -1;
    for (int round = 0; round < 1000; ++round) {
        ASSERT_EQ(ask("comedi_open/0"), framed('0', kOpened)) << round;
        std::string sample = std::to_string((round * 61) % 65536);
        ASSERT_EQ(ask("comedi_data_write/0/1/0/0/" + sample),
                  framed('0', "Data was written successfully"))
            << round;
        ASSERT_EQ(ask("comedi_data_read/0/0/0/0"), framed('0', sample)) << round;
        if (round == 99) {
            srv.waitIdle();
            descriptors = openDescriptors(srv.pid());
            resident = residentKb(srv.pid());
        }
    }
    srv.waitIdle();
    EXPECT_EQ(openDescriptors(srv.pid()), descriptors);
#ifdef __SANITIZE_ADDRESS__
    (void)resident;  // the sanitizer holds freed memory back for a while: only handles count here
#else
    EXPECT_LE(residentKb(srv.pid()), resident + 64);
#endif
}

}  // namespace
