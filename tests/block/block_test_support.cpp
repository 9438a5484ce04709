// Shared by the block tests: host character codes, parameter packing, a canned-reply server.
#include "block_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace blocktest {

namespace {

// The host's table, character by character (written out independently of the block's own).
const std::map<char, int> &codeTable() {
    // Built on the first call and shared by later ones. A capital has the negated code of its
    // small letter: 'c' is 12 and 'C' is -12.
    static const std::map<char, int> table = [] {
        std::map<char, int> t;
        for (int i = 0; i < 10; ++i) t['0' + i] = i;
        for (int i = 0; i < 26; ++i) {
            t['a' + i] = 10 + i;
            t['A' + i] = -(10 + i);
        }
        // The order is the code: '_' at index 0 gets 36, '^' at index 26 gets 62, so inserting or
        // moving a character shifts those after it. The negative codes set below mirror entries
        // here, as '"' (-53) does the apostrophe (53).
        const std::string specials = "_#!$ ();:+-*/\\=.,'[]%|&<>~^";
        for (size_t i = 0; i < specials.size(); ++i) t[specials[i]] = 36 + static_cast<int>(i);
        t['"'] = -53;
        t['?'] = -38;
        t['@'] = -61;
        t['`'] = -59;
        t['{'] = -54;
        t['}'] = -55;
        t['\t'] = -40;
        return t;
    }();
    return table;
}

}  // namespace

// Kept in step with codeTable by hand: a character added only here fails in hostCodes.
const char kAllHostCharacters[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "_#!$ ();:+-*/\\=.,'[]%|&<>~^\"?@`{}\t";

std::vector<int> hostCodes(const std::string &text) {
    std::vector<int> codes;
    for (char c : text) {
        auto it = codeTable().find(c);
        EXPECT_NE(it, codeTable().end()) << "no host code for '" << c << "'";
        // EXPECT_NE does not stop the function, so an unknown character still adds a 0; there is
        // one code per character, and the lengths in packTexts stay true.
        codes.push_back(it == codeTable().end() ? 0 : it->second);
    }
    return codes;
}

// {"ab", "C"} gives 2, 1, 10, 11, -12.
std::vector<int> packTexts(const std::vector<std::string> &texts) {
    std::vector<int> ipar;
    for (const std::string &t : texts) ipar.push_back(static_cast<int>(t.size()));
    for (const std::string &t : texts) {
        std::vector<int> codes = hostCodes(t);
        ipar.insert(ipar.end(), codes.begin(), codes.end());
    }
    return ipar;
}

std::vector<std::string> requestPaths(const std::string &logText) {
    static const std::string head = "GET /", tail = " HTTP/1.1";
    std::vector<std::string> paths;
    for (size_t at = logText.find(head); at != std::string::npos; at = logText.find(head, at)) {
        at += head.size();
        size_t end = logText.find(tail, at);
        // A request line cut off before its version ends the search and is not listed.
        if (end == std::string::npos) break;
        paths.push_back(logText.substr(at, end - at));
    }
    return paths;
}

CannedServer::CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 10) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ADD_FAILURE() << "canned server: cannot listen";
        return;
    }
    port_ = ntohs(addr.sin_port);
    // Started once the socket listens, so a client may connect as soon as the constructor returns.
    thread_ = std::thread(&CannedServer::serve, this);
}

CannedServer::~CannedServer() {
    finish();
}

std::vector<std::string> CannedServer::finish() {
    // The order matters: closing before the join could let the descriptor's number be reused while
    // serve still accepts on it, and requests_ is read without a lock because the thread has
    // ended. A second call, such as the destructor's, finds nothing left to stop and returns the
    // same list.
    if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);  // wakes a pending accept
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return requests_;
}

void CannedServer::serve() {
    for (const std::string &reply : replies_) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string text;
        char chunk[1024];
        // The request line may come in several reads, so the whole text so far is searched each
        // time.
        while (text.find(" HTTP/1.1") == std::string::npos) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
        std::vector<std::string> paths = requestPaths(text);
        // Text without a complete request line is recorded as it came, and still uses up a reply.
        requests_.push_back(paths.empty() ? text : paths[0]);
        ssize_t written = write(fd, reply.data(), reply.size());
        (void)written;
        close(fd);
    }
}

int unusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string call(morvatest::MorvaServer &server, const std::string &path) {
    std::string reply = server.exchange(morvatest::request(path));
    EXPECT_EQ(reply.substr(0, 20), "HTTP/1.0 200 OK\n\n0\n\n") << path << ": " << reply;
    // The expected head is 20 characters long; the size test keeps substr from throwing on a
    // shorter reply.
    return reply.size() > 20 ? reply.substr(20) : "";
}

void setAnalogOutput0(morvatest::MorvaServer &server, unsigned sample) {
    call(server, "comedi_open/0/");
    call(server, "comedi_data_write/0/1/0/0/" + std::to_string(sample));
}

double serverVolts(morvatest::MorvaServer &server, unsigned sample) {
    // The conversion request below names no range, so this one goes first.
    call(server, "comedi_get_range/0/0/0/0");
    double v = std::strtod(
        call(server, "comedi_to_phys/" + std::to_string(sample) + "/65535").c_str(), nullptr);
    // The tolerance is under one count (20 / 65535, about 0.0003 V), so a neighbouring sample's
    // value fails. So does an empty reply, read as 0: the nearest samples, 32767 and 32768, lie
    // about 0.00015 V from it.
    EXPECT_NEAR(v, -10.0 + 20.0 * sample / 65535.0, 1e-4);
    return v;
}

}  // namespace blocktest
