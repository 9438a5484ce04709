// Test support for the server's HTTP/1.1 replies: the expected bytes (the date left out) and a
// client that reads replies off one connection by their length.
#pragma once

#include <cstddef>
#include <string>

namespace morvatest {

// A reply as the server makes it for a request with a header block, its Date value written "*":
// code and reason, Content-Type and Content-Length (not for 204), Date, Retry-After for 503,
// and the connection kept (with the Keep-Alive timeout in seconds) or closed.
std::string httpReply(int code, const std::string &body, bool keepOpen = false,
                      int timeoutSeconds = 30);
// The reply of an operation: 200 with status 0, 422 with status 1; the body as a plain reply's.
std::string statusReply(char status, const std::string &message, bool keepOpen = false,
                        int timeoutSeconds = 30);
// The length of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), which the expected replies
// above write "*": a reply on the wire is theirs, less one, plus this.
constexpr std::size_t kHttpDateLength = 29;

// text with the value of each "Date:" header that has the HTTP date form written "*" (a value of
// another form stays, so that a comparison shows it).
std::string dateless(const std::string &text);

// One connection: sends requests, reads whole replies by their length.
class HttpConnection {
   public:
    explicit HttpConnection(int port);
    ~HttpConnection();
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    void send(const std::string &text);
    // The next reply, head and body, with its date written "*" (dateless); empty when the
    // server closed first or nothing came in timeoutMs.
    std::string reply(int timeoutMs = 3000);
    // True when the server ends the connection within timeoutMs with nothing more sent.
    bool closedByServer(int timeoutMs);

   private:
    bool fill(int timeoutMs);
    int fd_;
    std::string got_;
    bool closed_ = false;
};

}  // namespace morvatest
