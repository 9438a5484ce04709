// Test helpers for the client library: scripted TCP servers that send chosen bytes, and running
// library code in a child process to capture its console output and exit status.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace questatest {

// One write of a scripted server, after a pause; or, with reset set, the connection ended by a
// reset (RST) after the pause instead.
struct Step {
    int pauseMs;
    std::string bytes;
    bool reset = false;
};

// Accepts one connection on the loopback address of the family (port 0 unless given), reads the
// request, writes the steps, then closes. Gives up when nobody connects within a few seconds.
class ScriptedServer {
   public:
    // readsRequest false: the steps start as soon as the connection is accepted.
    explicit ScriptedServer(std::vector<Step> steps, int family = AF_INET, int port = 0,
                            bool readsRequest = true);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool listening() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    std::string host() const;  // "127.0.0.1:port" or "[::1]:port"
    std::string request();     // the request received; waits until the exchange is over
    bool accepted();           // whether a client connected; waits likewise

   private:
    void serve();
    std::vector<Step> steps_;
    int family_;
    bool readsRequest_;
    int listenFd_ = -1;
    int port_ = -1;
    bool accepted_ = false;
    std::string request_;
    std::thread thread_;
};

// Splits a text into steps of `size` bytes, each after `pauseMs`.
std::vector<Step> inPieces(const std::string &text, size_t size, int pauseMs);

struct ChildResult {
    int exitStatus;      // exit status, or 128 + signal
    std::string out;     // standard output
    std::string err;     // standard error
    std::string result;  // what the body returned
};

// Runs body in a forked child with standard output and standard error captured; the child is
// killed after timeoutSec seconds.
ChildResult runInChild(const std::function<std::string()> &body, int timeoutSec = 20);

// A port on 127.0.0.1 that nothing listens on (bound once and released).
int unusedPort();

// Whether the IPv6 loopback address can be bound on this machine.
bool ipv6LoopbackAvailable();

}  // namespace questatest
