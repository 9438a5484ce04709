// The machine's own module loader and device configuration program, run through the server,
// so that their real output is what reaches the client.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "morva_server.h"
#include "setup_test_support.h"

namespace {

using morvatest::MorvaServer;
using morvatest::request;
using namespace setuptest;

// Drives requests through a live MorvaServer and compares the whole reply with what the installed
// programs print, followed by the server's framed failure text. Each test first probes the host
// with access and skips where the outcome would differ. The first two pass explicit program paths
// through startServer and also check the exit status on the console; the last leaves the path
// unset.
const char kDebianComediConfig[] = "/usr/sbin/comedi_config";

TEST(RealPrograms, ComediConfigOnAMissingDeviceFile) {
    if (access(kDebianComediConfig, X_OK) != 0) GTEST_SKIP() << "no " << kDebianComediConfig;
    if (access("/dev/comedi99", F_OK) == 0) GTEST_SKIP() << "/dev/comedi99 exists here";
    MorvaServer server;
    startServer(server, FAKE_TOOL, kDebianComediConfig);
    // The program's own error line arrives first and unframed, because its output goes straight to
    // the connection; the server's framed reply can only follow once the exit status is known.
    EXPECT_EQ(server.exchange(request("comedi_config/-v/99/sim/0x300,5")),
              "/dev/comedi99: No such file or directory\n" +
                  morvatest::framed('1', "Device comedi_test not configured. (comedi_config exit "
                                         "status 1)"));
    EXPECT_TRUE(consoleShows(server, {"Model: comedi_test\n", "Exit: 1\n"}));
}

TEST(RealPrograms, ModprobeOfAModuleThatDoesNotExist) {
    if (access("/sbin/modprobe", X_OK) != 0) GTEST_SKIP() << "no /sbin/modprobe";
    MorvaServer server;
    startServer(server, "/sbin/modprobe");  // the default path, given explicitly
    // Replaces the table startServer wrote; this works on a running server because requests read
    // the table afresh.
    server.writeFile("comedi-driver.conf", "ghost:morva_no_such_module\n");
    struct utsname host {};
    // The modprobe message names the directory of the running kernel, so the expected text needs
    // this host's release.
    uname(&host);
    const std::string failure = morvatest::framed(
        '1', "Driver morva_no_such_module could not be loaded. (modprobe exit status 1)");
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-v/ghost/")),
              std::string("modprobe: FATAL: Module morva_no_such_module not found in directory "
                          "/lib/modules/") +
                  host.release + "\n" + failure);
    EXPECT_TRUE(consoleShows(server, {"Exit:  1\n"}));
    EXPECT_EQ(server.readFile("debug.txt"), "modprobe parameters: '-v' e 'morva_no_such_module'\n");

    // Quiet: the program says nothing; the failure reply still tells the client.
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-q/ghost/")), failure);
}

TEST(RealPrograms, DefaultComediConfigPathWhereNothingIsInstalled) {
    const char defaultPath[] = "/usr/local/sbin/comedi_config";
    if (access(defaultPath, F_OK) == 0) GTEST_SKIP() << defaultPath << " exists here";
    MorvaServer server;
    // startServer would pass --comedi-config and hide the default path, so the table is written
    // and the server started by hand.
    server.writeFile("comedi-driver.conf", kTable);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.exchange(request("comedi_config/-v/0/sim/")),
              "server: comedi_config error. Check messages sent to client\n" +
                  morvatest::framed('1', "Device comedi_test not configured. (comedi_config could "
                                         "not be started: No such file or directory)"));
}

}  // namespace
