// A server started as root with --user: the process that serves the network holds no privilege,
// its set-up helper keeps root and nothing but its socket, the programs still run as root, and
// each of the two processes ends with the other.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morva_server.h"
#include "setup_test_support.h"

namespace {

using morvatest::framed;
using morvatest::MorvaServer;
using morvatest::request;
using namespace setuptest;

const char kUser[] = "nobody";
const char kRunning[] = "morva: running as user nobody";

// The fields of /proc/PID/status by name, values without the tab.
std::map<std::string, std::string> processStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    std::ifstream in(path);
    std::vector<pid_t> children;
    for (long child; in >> child;) children.push_back(static_cast<pid_t>(child));
    return children;
}

// What each open descriptor of the process refers to, by number.
std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return fds;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        char target[512] = {};
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        fds[atoi(e->d_name)] = n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
    }
    closedir(d);
    return fds;
}

// The type column of /proc/net/unix for a socket inode ("0005": SOCK_SEQPACKET), or "" when the
// inode is no Unix socket.
std::string unixSocketType(const std::string &link) {
    std::string inode = link.substr(link.find('[') + 1);
    inode.pop_back();
    std::ifstream in("/proc/net/unix");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, node;
        fields >> num >> refs >> protocol >> flags >> type >> state >> node;
        if (node == inode) return type;
    }
    return "";
}

bool gone(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (kill(pid, 0) == -1 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class AsUser : public ::testing::Test {
   protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "--user needs a server started as root";
    }

    // A server with the recording stand-in for both programs, as the user, its helper found.
    void start(MorvaServer &s, std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--user", kUser});
        startServer(s, FAKE_TOOL, FAKE_TOOL, {}, options);
        ASSERT_TRUE(s.waitConsole(kRunning)) << s.console() << s.errors();
        std::vector<pid_t> children = childrenOf(s.pid());
        ASSERT_EQ(children.size(), 1u);
        helper = children[0];
    }
    void start() { start(server); }

    MorvaServer server;
    pid_t helper = -1;
};

TEST_F(AsUser, TheNetworkProcessHoldsNoPrivilege) {
    start();
    server.writeFile("fake-script.sh", "exit 0\n");
    ASSERT_EQ(server.exchange(request("comedi_modprobe/-v/boardA/")),
              framed('0', "Driver modA configured."));
    auto status = processStatus(server.pid());
    EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(status["Gid"], "65534\t65534\t65534\t65534");
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_EQ(status[set], "0000000000000000") << set;
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Groups"].find('0'), std::string::npos) << status["Groups"];
}

TEST_F(AsUser, TheHelperIsTheOnlyRootProcessAndHoldsOnlyItsSocket) {
    start();
    server.writeFile("fake-script.sh", "exit 0\n");
    // Before and after a program ran: the connection it was handed is not kept.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(processStatus(helper)["Uid"], "0\t0\t0\t0");
        EXPECT_NE(processStatus(server.pid())["Uid"].rfind("0\t", 0), 0u);
        EXPECT_TRUE(childrenOf(helper).empty());
        std::map<int, std::string> fds = descriptors(helper);
        int sockets = 0;
        for (const auto &[fd, target] : fds) {
            if (fd <= 2) continue;
            ASSERT_EQ(target.rfind("socket:[", 0), 0u) << fd << " -> " << target;
            EXPECT_EQ(unixSocketType(target), "0005") << "not the socketpair: " << target;
            sockets++;
        }
        EXPECT_EQ(sockets, 1);
        ASSERT_EQ(server.exchange(request("comedi_config/-v/0/boardA/0x300")),
                  framed('0', "Device modelA configured."));
        server.waitIdle();
    }
}

TEST_F(AsUser, ProgramsRunAsRootAndTheStartLinesNameTheServer) {
    start();
    server.writeFile("fake-script.sh", "echo \"loading $1 $2\"\nexit 0\n");
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-v/boardA/")),
              "loading -v modA\n" + framed('0', "Driver modA configured."));
    EXPECT_EQ(recorded(server, "uid="), std::vector<std::string>{"0 euid=0"});
    EXPECT_EQ(recordedDescriptors(server), kOnlyConnection);
    EXPECT_EQ(server.readFile("debug.txt"), "modprobe parameters: '-v' e 'modA'\n");
    expectStartLinesAgree(server, "PID %ld: Started child process.Parent PID is: %ld. \n",
                          "PID %ld: child process starts in PID %ld. \n");
}

TEST_F(AsUser, TheDeadlineKillsTheProgramThroughTheHelper) {
    start(server, {"--setup-timeout", "0.3"});
    server.writeFile("fake-script.sh", "echo started\nsleep 30 &\nwait\n");
    EXPECT_EQ(server.exchange(request("comedi_modprobe/-v/boardA/")),
              "started\n" + framed('1', "Driver modA could not be loaded."));
    EXPECT_TRUE(consoleShows(
        server, {"still running after 0.3 s: its process group is killed", "Signal : 9\n"}));
}

TEST_F(AsUser, WithSetupCommandsDisabledNoProcessKeepsRoot) {
    MorvaServer unprivileged;
    unprivileged.args = {"--simulate", "--no-setup", "--user", kUser};
    ASSERT_TRUE(unprivileged.start()) << unprivileged.errors();
    ASSERT_TRUE(unprivileged.waitConsole(
        "morva: running as user nobody (uid 65534, gid 65534); set-up commands are disabled: no "
        "process keeps root\n"));
    EXPECT_TRUE(childrenOf(unprivileged.pid()).empty());
    EXPECT_EQ(processStatus(unprivileged.pid())["CapBnd"], "0000000000000000");
    EXPECT_EQ(unprivileged.exchange(request("comedi_modprobe/-v/boardA/")),
              framed('1', "comedi_modprobe: set-up commands are disabled on this server"));
}

TEST_F(AsUser, KillingTheHelperEndsTheServerWithItsLine) {
    start();
    ASSERT_EQ(kill(helper, SIGKILL), 0);
    EXPECT_EQ(server.waitExit(), 13);
    EXPECT_EQ(server.errors(), "morva: the set-up helper (pid " + std::to_string(helper) +
                                   ") was killed by signal 9: the server ends\n");
}

TEST_F(AsUser, KillingTheHelperWhileItsProgramRunsEndsTheServer) {
    start();
    server.writeFile("fake-script.sh", "sleep 30\n");
    int fd = morvatest::connectLoopback(server.port());
    std::string rq = request("comedi_modprobe/-v/boardA/");
    ASSERT_EQ(write(fd, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
    ASSERT_TRUE(server.waitConsole("Started child process"));
    ASSERT_EQ(kill(helper, SIGKILL), 0);
    EXPECT_EQ(server.waitExit(), 13);
    EXPECT_NE(server.errors().find("was killed by signal 9: the server ends\n"), std::string::npos);
    close(fd);
}

TEST_F(AsUser, EndingTheServerEndsTheHelper) {
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        MorvaServer ending;
        start(ending);
        ASSERT_EQ(kill(ending.pid(), sig), 0);
        EXPECT_NE(ending.waitExit(), -1);
        EXPECT_TRUE(gone(helper, 5000));
    }
}

TEST_F(AsUser, FilesAreOpenedAndCreatedAsTheUser) {
    start();
    ASSERT_EQ(server.exchange(request("comedi_get_n_subdevices/0")).substr(0, 17),
              "HTTP/1.0 200 OK\n\n");
    server.waitIdle();
    struct stat st {};
    for (const char *name : {"log.txt", "debug.txt"}) {
        ASSERT_EQ(stat((server.dir() + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 65534u) << name;
    }
}

TEST_F(AsUser, ALogTheUserCannotWriteStopsTheServerAtStart) {
    MorvaServer other;
    // Root's, as a server run as root would have left it (writeFile would hand it over).
    std::ofstream(other.dir() + "/log.txt") << "";
    other.args = {"--simulate", "--user", kUser};
    EXPECT_FALSE(other.start());
    EXPECT_EQ(other.waitExit(), 13);
    EXPECT_NE(other.errors().find("Permission denied"), std::string::npos) << other.errors();
}

TEST(UserSetting, CheckConfigNamesItAndItsAbsence) {
    for (bool given : {false, true}) {
        MorvaServer check;
        check.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        if (geteuid() != 0) check.prefix.clear();  // --check-config needs no root either way
        check.args = {"--check-config"};
        if (given) check.args.insert(check.args.end(), {"--user", kUser});
        EXPECT_FALSE(check.start());
        EXPECT_EQ(check.waitExit(), 0) << check.errors();
        EXPECT_NE(check.console().find(given ? "\nuser = nobody\n"
                                             : "\n# user: not set: the server keeps the user it is "
                                               "started as\n"),
                  std::string::npos)
            << check.console();
    }
}

TEST_F(AsUser, RefusedWhereItCannotBeHonoured) {
    struct Case {
        std::vector<std::string> prefix, args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
         {"--user", kUser},
         "morva: --user nobody: the server must be started as root to run as another user (it "
         "was started as uid 65534)\n"},
        {{}, {"--user", "morva-no-such-user"}, "morva: no such user 'morva-no-such-user'\n"},
        {{}, {"--user", "root"}, "morva: user 'root' is root (uid 0): name an unprivileged user\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        MorvaServer refused;
        refused.prefix = c.prefix;
        refused.args = c.args;
        EXPECT_FALSE(refused.start());
        EXPECT_EQ(refused.waitExit(), 2);
        EXPECT_EQ(refused.errors().rfind(c.error, 0), 0u) << refused.errors();
        EXPECT_EQ(refused.console(), "");
    }
}

}  // namespace
