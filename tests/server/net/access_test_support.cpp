// Helpers of the access tests.
#include "access_test_support.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace accesstest {

namespace {

// Provides the client and process plumbing for the access tests. Addresses pass through numeric(),
// which turns literal text into a socket address without name lookup; connectFrom binds the
// source, connects and hands over a socket that exchangeFrom uses for one request and reply.
// Separately, runMorva forks the binary with its output sent to files in the given directory,
// polls for its exit and reads those files back once the process is gone.
struct addrinfo *numeric(const std::string &host, int port) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    struct addrinfo *info = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &info) != 0) return nullptr;
    return info;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// The port stays 0, so the kernel picks a free one and a busy port cannot be mistaken for missing
// IPv6. Failure to create the socket also counts as no IPv6.
bool haveIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return false;
    struct sockaddr_in6 addr {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Also gives -1 when an address does not parse or the source cannot be bound, for example an IPv4
// source with an IPv6 destination. On success the caller owns the descriptor and must close it.
int connectFrom(const std::string &source, const std::string &destination, int port) {
    struct addrinfo *to = numeric(destination, port);
    if (to == nullptr) return -1;
    int fd = socket(to->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd != -1;
    if (ok && !source.empty()) {
        struct addrinfo *from = numeric(source, 0);
        ok = from != nullptr && bind(fd, from->ai_addr, from->ai_addrlen) == 0;
        if (from != nullptr) freeaddrinfo(from);
    }
    ok = ok && connect(fd, to->ai_addr, to->ai_addrlen) == 0;
    freeaddrinfo(to);
    if (!ok) {
        if (fd != -1) close(fd);
        return -1;
    }
    struct timeval tv = {30, 0};  // a hung server fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

const char *outcomeName(Outcome o) {
    switch (o) {
        case Outcome::Served: return "served";
        case Outcome::Denied: return "denied";
        case Outcome::Refused: return "refused";
    }
    return "?";
}

Exchange exchangeFrom(const std::string &source, const std::string &destination, int port,
                      const std::string &request) {
    Exchange e;
    int fd = connectFrom(source, destination, port);
    e.connectResult = fd < 0 ? -1 : 0;
    if (fd < 0) return e;
    // A denied connection may already be closed: no SIGPIPE, and what the write says is moot.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        // the reply stays empty
    }
    e.reply = morvatest::readToEnd(fd);
    close(fd);
    return e;
}

// Give dir as an absolute path: the output names are built from it, but the child opens them after
// chdir, where a relative path would point elsewhere.
RunResult runMorva(const std::string &dir, const std::vector<std::string> &args,
                   long memoryLimitMb) {
    RunResult run;
    std::string out = dir + "/.run-out", err = dir + "/.run-err";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (memoryLimitMb > 0) {
            // Megabytes to bytes: 512 << 20 is 536870912. The limit is set in the child before
            // execv, which keeps it, so the test process itself stays unlimited.
            const rlim_t bytes = static_cast<rlim_t>(memoryLimitMb) << 20;
            struct rlimit limit = {bytes, bytes};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        if (freopen(out.c_str(), "w", stdout) == nullptr || freopen(err.c_str(), "w", stderr) == nullptr)
            _exit(126);
        // The array borrows its pointers from binary and args, which stay alive until execv
        // replaces the process.
        std::vector<char *> argv;
        std::string binary = morvatest::MorvaServer::binary();
        argv.push_back(const_cast<char *>(binary.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    // --check-config and refusals exit at once; a server that started instead is a failure.
    for (int waited = 0; waited < 5000; waited += 5) {
        if (waitpid(pid, &wstatus, WNOHANG) == pid) {
            // A death by signal becomes 128 plus its number, as shells do: SIGKILL (9) gives 137.
            run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            break;
        }
        usleep(5000);
    }
    // Still -1 after 1000 polls of 5 ms means the program is running. It is killed and reaped, and
    // the status stays -1, which matches no real exit code.
    if (run.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
    }
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

}  // namespace accesstest
