// Test fixture: runs the real morva binary in a fresh working directory on a free port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace morvatest {

class MorvaServer {
   public:
    MorvaServer();
    ~MorvaServer();
    MorvaServer(const MorvaServer &) = delete;
    MorvaServer &operator=(const MorvaServer &) = delete;

    std::vector<std::string> args{"--simulate"};  // options; "--port 0" is always added
    std::vector<std::string> prefix;              // wrapper command (setpriv, ...)

    const std::string &dir() const { return dir_; }
    // Writes a file of dir(), handed over to the server's user (handOver).
    void writeFile(const std::string &name, const std::string &text, mode_t mode = 0644);
    // A file the test made in dir() goes to the user the server runs as (--user), as an operator
    // gives the server's user its working directory; nothing without --user.
    void handOver(const std::string &name) const;
    // A file of dir(), read once the server has finished with earlier requests (waitIdle).
    std::string readFile(const std::string &name) const;
    // Returns when the server waits for a connection, has ended, or after timeoutMs.
    void waitIdle(int timeoutMs = 5000) const;

    // Starts morva in dir() and waits for its port line; false when it exited instead.
    bool start();
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // One exchange: connect, one write, read until the server closes.
    std::string exchange(const std::string &request);

    std::string console() const;  // standard output so far
    std::string errors() const;   // standard error so far
    bool waitConsole(const std::string &needle, int timeoutMs = 5000) const;
    // Waits until standard output holds `needle` `times` times.
    bool waitConsoleCount(const std::string &needle, int times, int timeoutMs = 5000) const;

    // Exit status, 128 + signal when killed, -1 while still running after timeoutMs.
    int waitExit(int timeoutMs = 5000);
    pid_t pid() const { return pid_; }
    void stop();

    static std::string binary();
    // The user the server is started with (--user), or null.
    const char *testUser() const;

   private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = -1;
    int status_ = -1;
};

// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::string &path);
// A port on 127.0.0.1 that nothing listens on (bound once and released).
int unusedPort();
// Request paths in the order they appear in a text (a traffic log, a console, a request).
std::vector<std::string> requestPaths(const std::string &text);

// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port);
// Reads until the peer closes (or an error); what arrived.
std::string readToEnd(int fd);
// Number of times needle occurs in text.
int countOf(const std::string &text, const std::string &needle);
// A request as the client library sends it.
inline std::string request(const std::string &path) { return "GET /" + path + " HTTP/1.1"; }
// A reply as the server frames it.
inline std::string framed(char status, const std::string &message) {
    return std::string("HTTP/1.0 200 OK\n\n") + status + "\n\n" + message;
}

}  // namespace morvatest
