// Test fixture: runs the real morva binary in a fresh working directory on a free port.
#include "morva_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace morvatest {

// Runs the server as a child process in its own temporary directory and gives tests its output,
// its exit status and its raw replies. The child writes to .stdout and .stderr in that directory,
// and start learns the port by polling the first of them for the listening line. pid_ and status_
// carry the child's state: waitExit collects the ended child, sets pid_ to -1 and keeps the
// status, and waitIdle and stop go by these fields. args and prefix are read when start builds the
// command, so they have to be set before it.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
int unusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(addr.sin_port);
}

std::vector<std::string> requestPaths(const std::string &text) {
    static const std::string head = "GET /", tail = " HTTP/1.1";
    std::vector<std::string> paths;
    // The slash belongs to head, so paths come without it: in "GET /a HTTP/1.1" at moves from 0 to
    // 5, end is 6 and the path is "a".
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at)) {
        at += head.size();
        size_t end = text.find(tail, at);
        if (end == std::string::npos) break;
        paths.push_back(text.substr(at, end - at));
    }
    return paths;
}

static void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

MorvaServer::MorvaServer() {
    char tmpl[] = "/tmp/morva-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    chmod(dir_.c_str(), 0777);  // a server started under another user id writes here too
}

MorvaServer::~MorvaServer() {
    stop();
    // Runs after stop, so the server no longer writes here. The chmod comes first because rm
    // cannot empty a directory a test has left without write or search permission.
    std::string cmd = "chmod -R u+rwX '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
        // Leftovers in /tmp are harmless.
    }
}

std::string MorvaServer::binary() { return MORVA_BIN; }

void MorvaServer::writeFile(const std::string &name, const std::string &text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    // Removing the old entry makes the write create a new file; otherwise it would follow a
    // symbolic link, or fail on a file that is read-only.
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << text;
    // Set after writing, because the mode at creation is cut by the umask and the wanted mode may
    // not allow writing at all.
    chmod(path.c_str(), mode);
    handOver(name);
}

void MorvaServer::handOver(const std::string &name) const {
    const char *user = testUser();
    struct passwd *pw = user != nullptr ? getpwnam(user) : nullptr;
    if (pw == nullptr) return;
    // lchown changes a symbolic link itself, not the file it points to.
    if (lchown((dir_ + "/" + name).c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        // The server then meets a file it cannot use, which the test shows.
    }
}

std::string MorvaServer::readFile(const std::string &name) const {
    waitIdle();
    return slurp(dir_ + "/" + name);
}

// The server writes a reply's log record after the reply has left, so a file is read once the
// server waits for its next connection: whatever it did for earlier requests is done by then.
void MorvaServer::waitIdle(int timeoutMs) const {
    if (pid_ <= 0 || status_ != -1) return;
    // The file starts with the number of the system call the process is blocked in. The space
    // after each number below makes the match exact: "28" alone would also match "281".
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    // Waiting in accept, or for events while connections are open.
    const std::string waiting[] = {std::to_string(SYS_accept4) + " ",
                                   std::to_string(SYS_epoll_wait) + " ",
                                   std::to_string(SYS_epoll_pwait) + " "};
    for (int waited = 0; waited < timeoutMs; ++waited) {
        std::string now = slurp(path);  // empty once the process has ended
        if (now.empty()) return;
        for (const std::string &call : waiting)
            if (now.compare(0, call.size(), call) == 0) return;
        sleepMs(1);
    }
}

std::string MorvaServer::console() const { return slurp(dir_ + "/.stdout"); }
std::string MorvaServer::errors() const { return slurp(dir_ + "/.stderr"); }

// MORVA_TEST_USER=NAME (the suite's pass with --user) starts every server as root with
// --user NAME, unless the test starts it under another user id itself (setpriv).
const char *MorvaServer::testUser() const {
    const char *user = getenv("MORVA_TEST_USER");
    if (user == nullptr || *user == '\0' || geteuid() != 0) return nullptr;
    for (const std::string &word : prefix)
        if (word.rfind("setpriv", 0) == 0) return nullptr;
    return user;
}

bool MorvaServer::start() {
    std::vector<std::string> argv = prefix;
    argv.push_back(binary());
    argv.insert(argv.end(), {"--port", "0"});
    if (const char *user = testUser()) argv.insert(argv.end(), {"--user", user});
    // Added last, so a test's options follow the ones set here.
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = dir_ + "/.stdout", err = dir_ + "/.stderr";
    pid_ = fork();
    if (pid_ == 0) {
        // The child leaves through _exit, so it neither runs the test program's exit handlers nor
        // flushes its copied buffers. waitExit reports 126 for a failed chdir and 127 for a failed
        // exec.
        if (chdir(dir_.c_str()) != 0) _exit(126);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(o, 1);
        dup2(e, 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Drops what the child inherited, along with the spare copies of the descriptors just
        // opened. A test's socket left open here would keep its peer from seeing the connection
        // end.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        std::vector<char *> cargv;
        for (auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    for (int waited = 0; waited < 10000; waited += 5) {
        std::string text = console();
        size_t at = text.find("morva: listening on port ");
        // The line must be complete before the number is read: a console that so far ends in "port
        // 41" could still become "port 4123".
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            port_ = atoi(text.c_str() + at + strlen("morva: listening on port "));
            return true;
        }
        // With a timeout of 0 this looks once without sleeping; -1 means the child is still
        // running.
        if (waitExit(0) != -1) return false;
        sleepMs(5);
    }
    return false;
}

// The child can be collected only once, so later calls return the stored status_ at once. A child
// killed by signal 9 gives 128 + 9 = 137.
int MorvaServer::waitExit(int timeoutMs) {
    if (pid_ <= 0) return status_;
    for (int waited = 0;; waited += 5) {
        int wstatus;
        pid_t r = waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            return status_;
        }
        if (waited >= timeoutMs) return -1;
        sleepMs(5);
    }
}

void MorvaServer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // The server gets two seconds to end by itself before it is killed; the second wait collects
    // the killed child.
    if (waitExit(2000) == -1) {
        kill(pid_, SIGKILL);
        waitExit(5000);
    }
}

bool MorvaServer::waitConsole(const std::string &needle, int timeoutMs) const {
    return waitConsoleCount(needle, 1, timeoutMs);
}

bool MorvaServer::waitConsoleCount(const std::string &needle, int times, int timeoutMs) const {
    for (int waited = 0;; waited += 5) {
        // The whole output is read again each time, so the count runs from the last start, which
        // empties the file. Looking before checking the time means that a timeoutMs of 0 still
        // looks once.
        if (countOf(console(), needle) >= times) return true;
        if (waited >= timeoutMs) return false;
        sleepMs(5);
    }
}

std::string MorvaServer::exchange(const std::string &request) {
    int fd = connectLoopback(port_);
    if (fd < 0) return "<connect failed>";
    if (request.empty()) {
        // Only the sending side is shut, so a reply can still be read below.
        shutdown(fd, SHUT_WR);  // an empty request is a client that closes at once
    } else if (write(fd, request.data(), request.size()) < 0) {
        close(fd);
        return "<write failed>";
    }
    std::string got = readToEnd(fd);
    close(fd);
    return got;
}

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    struct timeval tv = {30, 0};  // a hung server fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string readToEnd(int fd) {
    std::string got;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // The receive timeout set by connectLoopback also ends the loop here, as a read error;
        // what arrived before it is returned.
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

int countOf(const std::string &text, const std::string &needle) {
    int count = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". needle must not be empty, since the
    // search would then never move on.
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        count++;
    return count;
}

}  // namespace morvatest
