// Test support for the server's HTTP/1.1 replies.
#include "http_replies.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "morva_server.h"

namespace morvatest {

namespace {

// Builds the text expected of a server reply and reads real replies from a socket into the same
// form, so that a test can compare the two as strings. Both sides write the date as "*": httpReply
// puts it there itself and dateless replaces it in received text. HttpConnection gathers bytes in
// got_ through fill, and reply cuts one whole message at a time off the front, so replies that
// arrive together come out in order. Once fill has met the end or an error, closed_ stays set and
// nothing more is read.
const char *reason(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 422:
            return "Unprocessable Content";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "?";
    }
}

}  // namespace

std::string httpReply(int code, const std::string &body, bool keepOpen, int timeoutSeconds) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
    if (code != 204)
        head +=
            "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Date: *\r\n";
    if (code == 503) head += "Retry-After: 1\r\n";
    if (keepOpen)
        head += "Connection: keep-alive\r\nKeep-Alive: timeout=" + std::to_string(timeoutSeconds) +
                "\r\n";
    else
        head += "Connection: close\r\n";
    return head + "\r\n" + body;
}

std::string statusReply(char status, const std::string &message, bool keepOpen,
                        int timeoutSeconds) {
    // The body is the status, an empty line and the message: '0' with "ok" makes "0\n\nok", so
    // Content-Length is 5.
    return httpReply(status == '0' ? 200 : 422, std::string(1, status) + "\n\n" + message, keepOpen,
                     timeoutSeconds);
}

std::string dateless(const std::string &text) {
    static const std::regex date(
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "GMT\r\n");
    return std::regex_replace(text, date, "Date: *\r\n");
}

HttpConnection::HttpConnection(int port) : fd_(connectLoopback(port)) {}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) close(fd_);
}

void HttpConnection::send(const std::string &text) {
    for (size_t at = 0; at < text.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the test program.
        ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

std::string HttpConnection::reply(int timeoutMs) {
    for (;;) {
        size_t headEnd = got_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            // The search covers the whole buffer, so a match behind headEnd belongs to a body or a
            // later reply and counts as length 0, as does no match at all.
            size_t at = got_.find("Content-Length: ");
            size_t length = at < headEnd ? strtoul(got_.c_str() + at + 16, nullptr, 10) : 0;
            if (got_.size() >= headEnd + 4 + length) {
                std::string one = got_.substr(0, headEnd + 4 + length);
                got_.erase(0, one.size());
                return dateless(one);
            }
        }
        if (!fill(timeoutMs)) return "";
    }
}

bool HttpConnection::closedByServer(int timeoutMs) {
    // Each wait gets the full timeoutMs again, and bytes that arrive stay in got_, which makes the
    // result false.
    while (fill(timeoutMs)) {
    }
    return closed_ && got_.empty();
}

bool HttpConnection::fill(int timeoutMs) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (closed_ || poll(&pfd, 1, timeoutMs) <= 0) return false;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    got_.append(chunk, static_cast<size_t>(n));
    return true;
}

}  // namespace morvatest
