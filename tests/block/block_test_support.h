// Shared by the block tests: the host's character codes, the block's integer parameters, and a
// minimal server that answers each connection with a canned reply.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "morva_server.h"

namespace blocktest {

// Every character the host's table has a code for.
extern const char kAllHostCharacters[];

// The host's internal code of each character of text (fails the test for an unknown one).
std::vector<int> hostCodes(const std::string &text);

// ipar of the block: the five lengths, then the five texts' codes, in the order given.
std::vector<int> packTexts(const std::vector<std::string> &texts);

// Request paths in the order the server received them, from a traffic log or a console.
std::vector<std::string> requestPaths(const std::string &logText);

// Listens on a loopback port; answers the n-th connection with replies[n] (framed by the
// caller) and records each request path. Stops after the last reply or when destroyed.
class CannedServer {
   public:
    explicit CannedServer(std::vector<std::string> replies);
    ~CannedServer();
    CannedServer(const CannedServer &) = delete;
    CannedServer &operator=(const CannedServer &) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits for the serving thread to end and gives the request paths it received.
    std::vector<std::string> finish();

   private:
    void serve();

    std::vector<std::string> replies_;
    std::vector<std::string> requests_;
    int listenFd_ = -1;
    int port_ = -1;
    std::thread thread_;
};

// One request to the real server that must succeed; its message text.
std::string call(morvatest::MorvaServer &server, const std::string &path);
// Opens the simulated board and sets analog output 0 (wired to input 0) to sample.
void setAnalogOutput0(morvatest::MorvaServer &server, unsigned sample);
// The value the block must output for a sample of input 0, range 0, as the server's conversion
// gives it; checked against the range -10..10 V of the board.
double serverVolts(morvatest::MorvaServer &server, unsigned sample);

// A loopback port on which nothing listens (bound once, then released).
int unusedPort();

}  // namespace blocktest
