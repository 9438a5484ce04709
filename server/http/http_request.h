// A request to the HTTP port as it arrived: its head taken apart strictly, and the checks that
// decide whether it is served at all (framing, Host, the origin of a page that asks).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpRequest {
    std::string method;
    std::string target;    // as sent: path and query
    int minorVersion = 1;  // HTTP/1.x
    // Header fields in order: names lower-cased, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Where the head ends in what has arrived: just past its blank line, or 0 while it is not whole.
std::size_t headLength(std::string_view in);

// Takes the head (request line and header lines, up to its blank line) apart; false with why
// for anything that is not a request line and header fields (a 400).
bool parseHead(std::string_view head, HttpRequest &out, std::string &why);

// The value of a header field, and how many times it came (0: value empty).
std::string_view headerValue(const HttpRequest &rq, std::string_view name, int &count);

// Whether the request carries a body (Content-Length above 0, any Transfer-Encoding) or frames
// itself ambiguously (Content-Length twice or not a number); false with why when it is refused.
bool framingAcceptable(const HttpRequest &rq, std::string &why);

// Whether the Host the request names may be served: an IP address, localhost or one of names
// (lower case), with or without a port. HTTP/1.0 may leave it out. code is 400 for a missing,
// repeated or malformed Host and 421 for a name that is not this server's.
bool hostAcceptable(const HttpRequest &rq, const std::vector<std::string> &names, int &code,
                    std::string &why);

// The Access-Control-Allow-Origin value for a request from origin (empty: none) when origins
// (as given: "*" or scheme://host[:port]) lets it read the reply; empty for none.
std::string allowedOrigin(std::string_view origin, const std::vector<std::string> &origins);

// Whether text is an origin as --http-cors takes it: "*", or http:// or https:// and a host with
// an optional port, nothing after; lower-cased into out.
bool parseOrigin(std::string_view text, std::string &out);

// Whether text is a host name as --http-host takes it (letters, digits, '-' and '.'); lower-cased
// into out.
bool parseHostName(std::string_view text, std::string &out);
