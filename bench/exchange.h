// Exchanges over loopback as the protocol has them: one request per connection, or several on
// one open connection in session mode.
#pragma once

#include <netinet/in.h>

#include <string>

namespace bench {

// The head of a successful reply of the plain protocol; the message text follows.
constexpr const char *kSuccessHead = "HTTP/1.0 200 OK\n\n0\n\n";

// What follows a session request's path.
constexpr const char *kKeepAliveTail = " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";

sockaddr_in loopback(int port);

// A connected TCP socket, or -1.
int connectTo(const sockaddr_in &addr);

void setNoDelay(int fd);

// A loopback port that nothing listens on at the moment.
int freePort();

std::string requestText(const std::string &path);

// Connect, one write, read to the end, close: the reply, or an empty text when it failed.
std::string exchange(const sockaddr_in &addr, const std::string &request);

// A reply that the benchmark relies on: success, or the run means nothing.
std::string mustSucceed(const sockaddr_in &addr, const std::string &path);

// A bare client on one open connection: one request written, its reply read by its length.
class OpenConnection {
   public:
    explicit OpenConnection(const sockaddr_in &addr);
    ~OpenConnection();
    OpenConnection(const OpenConnection &) = delete;
    OpenConnection &operator=(const OpenConnection &) = delete;

    // The whole reply (head and body), or "" when the connection failed.
    std::string roundTrip(const std::string &request);

   private:
    bool takeReply(std::string &reply);

    int fd_ = -1;
    std::string in_;
};

}  // namespace bench
