// The set-up helper on its own: records written straight into its socket, as a server that has
// been taken over could write them. Each malformed or hostile one is refused and runs nothing;
// a well-formed one runs the program as root with exactly its argument vector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_protocol.h"
#include "privileged_helper.h"
#include "settings.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int countOf(const std::string &text, const std::string &needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

const char kRefusedLine[] = "morva: set-up helper: request refused: ";

class Helper : public ::testing::Test {
   protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the helper keeps root to run its programs";
        char tmpl[] = "/tmp/morva-helper-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        startHelper();
    }

    void TearDown() override {
        stopHelper();
        if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0) {
            // Leftovers in /tmp are harmless.
        }
    }

    // The helper takes the settings as they are when it is forked.
    void startHelper() {
        settings.modprobePath = modprobePath;
        settings.comediConfigPath = FAKE_TOOL;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        pid_t test = getpid();
        fflush(nullptr);
        pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) becomeHelper(pair[1], test);
        close(pair[1]);
        sock = pair[0];
        ASSERT_EQ(next().event, static_cast<uint32_t>(HelperEvent::Ready));
    }

    void stopHelper() {
        if (sock != -1) close(sock);
        sock = -1;
        if (pid > 0) {
            int wstatus;
            waitpid(pid, &wstatus, 0);
        }
        pid = -1;
    }

    [[noreturn]] void becomeHelper(int end, pid_t test) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        // Descriptors 1 and 2 themselves: the helper keeps nothing else.
        dup2(open((dir + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open((dir + "/.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        runSetupHelper(end, test);
    }

    // Sends size bytes of data with the given descriptors.
    void sendRaw(const void *data, size_t size, std::vector<int> fds = {}) {
        struct iovec iov = {const_cast<void *>(data), size};
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
        if (!fds.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
        }
        ASSERT_EQ(sendmsg(sock, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    }

    // The helper's next record; Started with pid 0 when none came within timeoutMs.
    HelperReply next(int timeoutMs = 5000) {
        HelperReply reply{};
        struct pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) {
            ADD_FAILURE() << "no answer from the helper";
            return reply;
        }
        EXPECT_EQ(recv(sock, &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
        EXPECT_EQ(reply.magic, kHelperMagic);
        return reply;
    }

    bool silentFor(int ms) {
        struct pollfd p = {sock, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

    // A pipe for the program's output: the read end stays here.
    int outputPipe() {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        output = p[0];
        return p[1];
    }

    std::string outputText() {
        std::string text;
        char chunk[256];
        for (ssize_t n; (n = read(output, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(n));
        close(output);
        return text;
    }

    bool programRan() { return access((dir + "/fake-record.txt").c_str(), F_OK) == 0; }
    std::string record() { return slurp(dir + "/fake-record.txt"); }
    std::string errors() { return slurp(dir + "/.stderr"); }

    std::string modprobePath = FAKE_TOOL;
    std::string dir;
    pid_t pid = -1;
    int sock = -1;
    int output = -1;
};

HelperRequest modprobeRequest(const char *option = "-v", const char *module = "modA") {
    HelperRequest rq;
    char *args[] = {const_cast<char *>("modprobe"), const_cast<char *>(option),
                    const_cast<char *>(module), nullptr};
    EXPECT_TRUE(helperRunRequest(SetupProgram::Modprobe, args, rq));
    return rq;
}

HelperRequest configRequest(const char *path, const char *model, const char *options) {
    HelperRequest rq;
    char *args[] = {const_cast<char *>("comedi_config"), const_cast<char *>(path),
                    const_cast<char *>(model), const_cast<char *>(options), nullptr};
    EXPECT_TRUE(helperRunRequest(SetupProgram::ComediConfig, args, rq));
    return rq;
}

void setField(HelperRequest &rq, int i, const std::string &bytes) {
    memset(rq.fields[i], 0, kHelperFieldSize);
    memcpy(rq.fields[i], bytes.data(), std::min(bytes.size(), kHelperFieldSize));
}

// One hostile record: its bytes (sent with `descriptors` copies of an output descriptor).
struct Hostile {
    const char *what;
    std::function<std::string()> bytes;
    int descriptors = 1;
};

std::string asBytes(const HelperRequest &rq) {
    return std::string(reinterpret_cast<const char *>(&rq), sizeof rq);
}

std::string mutated(std::function<void(HelperRequest &)> change,
                    HelperRequest base = modprobeRequest()) {
    change(base);
    return asBytes(base);
}

std::vector<Hostile> hostileRecords() {
    const std::string whole = asBytes(modprobeRequest());
    return {
        {"unknown program", [] { return mutated([](HelperRequest &r) { r.program = 3; }); }},
        {"no program", [] { return mutated([](HelperRequest &r) { r.program = 0; }); }},
        {"unknown request", [] { return mutated([](HelperRequest &r) { r.op = 9; }); }},
        {"not a record of this protocol",
         [] { return mutated([](HelperRequest &r) { r.magic = 0x41414141; }); }},
        {"modprobe option that names a configuration file",
         [] { return asBytes(modprobeRequest("--config=/tmp/evil.conf")); }},
        {"modprobe option that forces", [] { return asBytes(modprobeRequest("-f")); }},
        {"option letters with one not allowed", [] { return asBytes(modprobeRequest("-vC")); }},
        {"option without a dash", [] { return asBytes(modprobeRequest("v")); }},
        {"module name that is an option", [] { return asBytes(modprobeRequest("-v", "-r")); }},
        {"module name with a blank", [] { return asBytes(modprobeRequest("-v", "mod A")); }},
        {"module name with a line feed",
         [] { return asBytes(modprobeRequest("-v", "modA\nmodB")); }},
        {"empty module name", [] { return asBytes(modprobeRequest("-v", "")); }},
        {"a third modprobe argument",
         [] {
             return mutated([](HelperRequest &r) {
                 setField(r, 2, "--force");
                 r.fieldCount = 3;
             });
         }},
        {"one modprobe argument only",
         [] {
             return mutated([](HelperRequest &r) {
                 setField(r, 1, "");
                 r.fieldCount = 1;
             });
         }},
        {"device path of another device",
         [] { return asBytes(configRequest("/dev/sda", "modelA", "0")); }},
        {"device path with more after the number",
         [] { return asBytes(configRequest("/dev/comedi0;reboot", "modelA", "0")); }},
        {"device number of nine digits",
         [] { return asBytes(configRequest("/dev/comedi123456789", "modelA", "0")); }},
        {"options argument beginning with a sign",
         [] { return asBytes(configRequest("/dev/comedi0", "modelA", "-1")); }},
        {"options argument with an option in it",
         [] { return asBytes(configRequest("/dev/comedi0", "modelA", "0x300,--read-only")); }},
        {"model name that is an option",
         [] { return asBytes(configRequest("/dev/comedi0", "--remove", nullptr)); }},
        {"overlong field: no terminator in its 1024 bytes",
         [] { return mutated([](HelperRequest &r) { setField(r, 1, std::string(1024, 'm')); }); }},
        {"bytes after a field's terminator",
         [] {
             return mutated([](HelperRequest &r) { setField(r, 1, std::string("modA\0-f", 7)); });
         }},
        {"a field past the count that is not empty",
         [] { return mutated([](HelperRequest &r) { setField(r, 2, "x"); }); }},
        {"field count past the record",
         [] { return mutated([](HelperRequest &r) { r.fieldCount = 4000; }); }},
        {"no output descriptor", [] { return asBytes(modprobeRequest()); }, 0},
        {"two descriptors", [] { return asBytes(modprobeRequest()); }, 2},
        {"five descriptors", [] { return asBytes(modprobeRequest()); }, 5},
        {"kill with a descriptor", [] { return asBytes(helperKillRequest()); }, 1},
        {"kill with a program",
         [] {
             HelperRequest r = helperKillRequest();
             r.program = 1;
             return asBytes(r);
         },
         0},
        {"truncated record: one byte short", [whole] { return whole.substr(0, whole.size() - 1); }},
        {"truncated record: its head only", [whole] { return whole.substr(0, 16); }},
        {"empty record", [] { return std::string(); }},
        {"overlong record", [whole] { return whole + std::string(100, '\0'); }},
    };
}

TEST_F(Helper, MalformedAndHostileRecordsAreRefusedAndRunNothing) {
    int refused = 0;
    for (const Hostile &h : hostileRecords()) {
        SCOPED_TRACE(h.what);
        std::string bytes = h.bytes();
        std::vector<int> fds(static_cast<size_t>(h.descriptors), STDERR_FILENO);
        sendRaw(bytes.data(), bytes.size(), fds);
        HelperReply reply = next();
        EXPECT_EQ(reply.event, static_cast<uint32_t>(HelperEvent::Refused));
        EXPECT_TRUE(silentFor(20));  // one answer, and no program that would end later
        EXPECT_EQ(countOf(errors(), kRefusedLine), ++refused);
    }
    EXPECT_FALSE(programRan()) << record();
    // A line per refusal, each one line: the record's bytes are escaped.
    EXPECT_EQ(countOf(errors(), "\n"), refused) << errors();
    EXPECT_NE(errors().find("request refused: modprobe option '--config=/tmp/evil.conf' is not "
                            "allowed\n"),
              std::string::npos)
        << errors();
    EXPECT_NE(errors().find("module name 'modA\\nmodB' is not allowed\n"), std::string::npos);
}

TEST_F(Helper, WellFormedRequestsRunTheProgramAsRootWithTheirArguments) {
    struct Case {
        HelperRequest rq;
        std::vector<std::string> argv;
    };
    std::vector<Case> cases = {
        {modprobeRequest("-vn", "comedi_test"), {"modprobe", "-vn", "comedi_test"}},
        {configRequest("/dev/comedi12345678", "pci-6221", "0x300,-5"),
         {"comedi_config", "/dev/comedi12345678", "pci-6221", "0x300,-5"}},
        {configRequest("/dev/comedi0", "modelA", nullptr),
         {"comedi_config", "/dev/comedi0", "modelA"}},
    };
    std::ofstream(dir + "/fake-script.sh") << "echo \"ran $*\"\nexit 3\n";
    for (const Case &c : cases) {
        std::string expectedRecord = "argc=" + std::to_string(c.argv.size()) + "\n";
        for (size_t i = 0; i < c.argv.size(); ++i)
            expectedRecord += "argv[" + std::to_string(i) + "]=" + c.argv[i] + "\n";
        expectedRecord += "uid=0 euid=0\n";
        int out = outputPipe();
        sendRaw(&c.rq, sizeof c.rq, {out});
        close(out);
        HelperReply started = next();
        ASSERT_EQ(started.event, static_cast<uint32_t>(HelperEvent::Started));
        EXPECT_GT(started.pid, 0);
        HelperReply ended = next();
        ASSERT_EQ(ended.event, static_cast<uint32_t>(HelperEvent::Ended));
        EXPECT_TRUE(WIFEXITED(ended.wstatus));
        EXPECT_EQ(WEXITSTATUS(ended.wstatus), 3);
        EXPECT_EQ(ended.stage, 0);
        std::string args;
        for (size_t i = 1; i < c.argv.size(); ++i) args += (i > 1 ? " " : "") + c.argv[i];
        EXPECT_EQ(outputText(), "ran " + args + "\n");
        // The program holds its output and /dev/null, nothing of the helper.
        std::string rec = record();
        EXPECT_EQ(rec.rfind(expectedRecord, 0), 0u) << rec;
        EXPECT_EQ(countOf(rec, "fd "), 3) << rec;
        EXPECT_NE(rec.find("fd 0 -> /dev/null\n"), std::string::npos) << rec;
    }
    EXPECT_EQ(countOf(errors(), kRefusedLine), 0) << errors();
}

TEST_F(Helper, AFloodIsRefusedRecordByRecordAndTheHelperServesOnAfterIt) {
    constexpr int kFlood = 3000;
    std::atomic<int> refused{0};
    std::thread reader([&] {
        for (int i = 0; i < kFlood; ++i) {
            HelperReply reply{};
            if (recv(sock, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) break;
            if (reply.event == static_cast<uint32_t>(HelperEvent::Refused)) refused++;
        }
    });
    HelperRequest bad = modprobeRequest("-v", "-f");
    for (int i = 0; i < kFlood; ++i) sendRaw(&bad, sizeof bad, {STDERR_FILENO});
    reader.join();
    EXPECT_EQ(refused, kFlood);
    EXPECT_FALSE(programRan());

    HelperRequest good = modprobeRequest();
    int out = outputPipe();
    sendRaw(&good, sizeof good, {out});
    close(out);
    EXPECT_EQ(next().event, static_cast<uint32_t>(HelperEvent::Started));
    EXPECT_EQ(next().event, static_cast<uint32_t>(HelperEvent::Ended));
    EXPECT_TRUE(programRan());
}

TEST_F(Helper, OneProgramAtATimeAndKillEndsItsProcessGroup) {
    std::ofstream(dir + "/fake-script.sh") << "sleep 30 &\nwait\n";
    HelperRequest first = modprobeRequest("-v", "modA");
    int out = outputPipe();
    sendRaw(&first, sizeof first, {out});
    close(out);
    HelperReply started = next();
    ASSERT_EQ(started.event, static_cast<uint32_t>(HelperEvent::Started));
    for (int waited = 0; !programRan() && waited < 5000; waited += 10) usleep(10000);

    HelperRequest second = modprobeRequest("-v", "modB");
    sendRaw(&second, sizeof second, {STDERR_FILENO});
    EXPECT_EQ(next().event, static_cast<uint32_t>(HelperEvent::Refused));
    EXPECT_NE(errors().find("a program is running already"), std::string::npos);

    HelperRequest killRq = helperKillRequest();
    sendRaw(&killRq, sizeof killRq);
    HelperReply ended = next();
    ASSERT_EQ(ended.event, static_cast<uint32_t>(HelperEvent::Ended));
    EXPECT_TRUE(WIFSIGNALED(ended.wstatus));
    EXPECT_EQ(WTERMSIG(ended.wstatus), SIGKILL);
    // The background sleep went with the group (once whoever adopted it has reaped it).
    int waited = 0;
    while (kill(-started.pid, 0) == 0 && waited < 5000) {
        usleep(10000);
        waited += 10;
    }
    EXPECT_EQ(kill(-started.pid, 0), -1);
    EXPECT_NE(record().find("argv[2]=modA\n"), std::string::npos);
    EXPECT_EQ(record().find("modB"), std::string::npos);
    // A kill with nothing running is passed over without an answer.
    sendRaw(&killRq, sizeof killRq);
    EXPECT_TRUE(silentFor(100));
}

TEST_F(Helper, AProgramThatCannotStartIsReportedWithItsError) {
    stopHelper();
    modprobePath = "/nonexistent/modprobe";
    startHelper();
    HelperRequest rq = modprobeRequest();
    int out = outputPipe();
    sendRaw(&rq, sizeof rq, {out});
    close(out);
    EXPECT_EQ(next().event, static_cast<uint32_t>(HelperEvent::Started));
    HelperReply ended = next();
    EXPECT_EQ(WEXITSTATUS(ended.wstatus), 127);
    EXPECT_EQ(ended.stage, 127);
    EXPECT_EQ(ended.error, ENOENT);
    EXPECT_EQ(outputText(), "server: Modprobe execution error. Check sent messages\n");
}

TEST_F(Helper, EndsWhenTheServersEndCloses) {
    close(sock);
    sock = -1;
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace
