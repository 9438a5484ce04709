// A scripted TCP peer for the client-side tests: accepts connections on a loopback port and
// plays chosen bytes, pauses and resets on each, recording the requests it got.
#pragma once

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

namespace morvatest {

// One write after a pause; or, with reset set, the connection ended by a reset (RST) after the
// pause instead; or, with endless set, the bytes written again and again, as fast as the client
// takes them, until it goes away or the server is stopped. With awaitsClient set, the pause ends
// early when the client sends more after its request or shuts its side (afterRequest()).
struct Step {
    int pauseMs;
    std::string bytes;
    bool reset = false;
    bool endless = false;
    bool awaitsClient = false;
};

// What to play on each connection, in the order they are accepted.
struct Connections {
    explicit Connections(std::vector<std::vector<Step>> steps) : each(std::move(steps)) {}
    std::vector<std::vector<Step>> each;
};
// One connection per reply: the n-th connection gets replies[n] in one write, then is closed.
Connections oneReplyEach(const std::vector<std::string> &replies);

// Whether the IPv6 loopback address can be bound on this machine.
bool ipv6LoopbackAvailable();

// Splits a text into steps of `size` bytes, each after `pauseMs`.
std::vector<Step> inPieces(const std::string &text, size_t size, int pauseMs);

class ScriptedServer {
   public:
    // One connection. readsRequest false: the steps start as soon as it is accepted.
    explicit ScriptedServer(std::vector<Step> steps, int family = AF_INET, int port = 0,
                            bool readsRequest = true);
    explicit ScriptedServer(Connections connections, int family = AF_INET, int port = 0,
                            bool readsRequest = true);
    ~ScriptedServer();  // stops at once: no waiting for connections or pauses still to come
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool listening() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    std::string host() const;  // "127.0.0.1:port" or "[::1]:port"

    // These wait until every scripted connection has been played (or given up on: nobody
    // connected within a few seconds).
    std::string request();  // the first request received
    // What clients sent after their requests while steps awaited them, with "<shut>" where a
    // client shut its sending side.
    std::string afterRequest();
    bool accepted();  // whether a client connected

    // Stops at once and gives the request path of each connection served.
    std::vector<std::string> finish();

   private:
    void start(int port);
    void serve();
    bool pause(int ms);                // false when stopped meanwhile
    bool awaitClient(int fd, int ms);  // false when stopped meanwhile
    void flood(int fd, const std::string &bytes);
    std::vector<std::vector<Step>> connections_;
    int family_;
    bool readsRequest_;
    int listenFd_ = -1;
    int stopFds_[2] = {-1, -1};  // a byte in the pipe wakes every wait of the serving thread
    int port_ = -1;
    std::vector<std::string> requests_;
    std::string afterRequest_;
    std::thread thread_;
};

}  // namespace morvatest
