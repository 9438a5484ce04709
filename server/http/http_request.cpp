// The HTTP port's requests taken apart strictly: a head that is not plainly a request line and
// header fields is refused rather than guessed at, and so is anything that could frame a body,
// since a body the port never reads would otherwise be taken for what follows it.
#include "http_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Finds where a request head ends in the bytes received, takes it apart into an HttpRequest and
// judges the result. The order is headLength until it gives more than 0, then parseHead on that
// much, then framingAcceptable and hostAcceptable, which look up the stored fields through
// headerValue. Names are lower-cased once when stored, so later lookups compare exactly.
// parseHostName and parseOrigin bring configured values to the same lower case for hostAcceptable
// and allowedOrigin. Nothing is kept between calls.
constexpr std::size_t kMaxHeaderFields = 100;

// A token character of a method or a field name.
bool tokenChar(unsigned char c) {
    // strchr also finds the NUL that ends its list, so without the test for 0 a NUL byte would
    // pass as a token character.
    return std::isalnum(c) != 0 || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool allTokenChars(std::string_view text) {
    // all_of is true for an empty range, so emptiness is refused first; otherwise ": x" would be a
    // field without a name.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return tokenChar(static_cast<unsigned char>(c));
    });
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool hostNameChars(std::string_view text) {
    return !text.empty() && text.size() <= 253 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
    });
}

// "METHOD /target HTTP/1.x"
bool parseRequestLine(std::string_view line, HttpRequest &out) {
    std::size_t first = line.find(' ');
    // When the first blank is missing its npos is carried over, so one test covers both. In "GET /
    // HTTP/1.1" the blanks are at 3 and 5, which leaves "/" as the target.
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    // The version must be exactly eight characters, so a third blank or trailing text is refused
    // here. Two blanks in a row make the target empty and fail too.
    if (!allTokenChars(method) || target.empty() || version.size() != 8 ||
        version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return false;
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return false;
    out.method = method;
    out.target = target;
    out.minorVersion = version[7] - '0';
    return true;
}

// "Name: value", with no blank before the colon and no line folded onto the one before.
bool parseField(std::string_view line, HttpRequest &out) {
    // The first colon ends the name, so a value may hold more of them, as in "Host: board:8080".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !allTokenChars(line.substr(0, colon))) return false;
    std::string_view value = trimmed(line.substr(colon + 1));
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
    }
    out.headers.emplace_back(lowerCase(line.substr(0, colon)), std::string(value));
    return true;
}

// Splits "host[:port]" or "[v6][:port]"; false for a port that is not one.
bool splitHostPort(std::string_view text, std::string_view &host, bool &bracketed) {
    bracketed = !text.empty() && text.front() == '[';
    // The last colon splits an unbracketed text: "board:8080" gives the host "board" and the port
    // "8080". Inside brackets colons belong to the address, so there the port is looked for only
    // after the closing bracket.
    std::size_t end = bracketed ? text.find(']') : text.rfind(':');
    if (bracketed && end == std::string_view::npos) return false;
    std::size_t portAt = bracketed ? end + 1 : end;
    host = bracketed ? text.substr(1, end - 1) : text.substr(0, end);
    // With no colon portAt is npos, and with nothing after the bracket it equals the size. Both
    // mean no port, and this must come before text[portAt] is read.
    if (portAt >= text.size()) return true;
    if (text[portAt] != ':') return false;
    std::string_view port = text.substr(portAt + 1);
    return allDigits(port) && port.size() <= 5;
}

bool ipLiteral(std::string_view host, bool bracketed) {
    unsigned char address[16];
    // inet_pton needs a terminated string, which a view into the header value is not, hence the
    // copy. The converted address is discarded.
    std::string text(host);
    return inet_pton(bracketed ? AF_INET6 : AF_INET, text.c_str(), address) == 1;
}

}  // namespace

std::size_t headLength(std::string_view in) {
    // Lines may end in a bare line feed or in CR LF. For "GET / HTTP/1.1\r\n\r\n" the first line
    // feed is at 15, the second form matches, and the result is 18.
    for (std::size_t i = in.find('\n'); i != std::string_view::npos; i = in.find('\n', i + 1)) {
        if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
        if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// Fields are appended to out, so it must arrive without headers; after a failure it may be partly
// filled.
bool parseHead(std::string_view head, HttpRequest &out, std::string &why) {
    bool requestLine = true;
    while (!head.empty()) {
        std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the blank line that ends the head
        // Only the one carriage return before the line feed was removed, so a line ending in two
        // of them is refused here as well.
        if (line.find('\r') != std::string_view::npos) {
            why = "a carriage return inside a line of the request head";
            return false;
        }
        if (requestLine) {
            if (!parseRequestLine(line, out)) {
                why = "not an HTTP request line";
                return false;
            }
            requestLine = false;
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t' || !parseField(line, out)) {
            why = "malformed header line";
            return false;
        }
        // The field has already been added, so the hundredth passes and the next one is refused.
        if (out.headers.size() > kMaxHeaderFields) {
            why = "more than 100 header lines";
            return false;
        }
    }
    if (requestLine) why = "not an HTTP request line";
    return !requestLine;
}

// name must be given in lower case. The first value is returned even when the field repeats, so
// callers look at count, and the view points into rq, which must outlive it.
std::string_view headerValue(const HttpRequest &rq, std::string_view name, int &count) {
    std::string_view value;
    count = 0;
    for (const auto &field : rq.headers) {
        if (field.first != name) continue;
        if (count++ == 0) value = field.second;
    }
    return value;
}

bool framingAcceptable(const HttpRequest &rq, std::string &why) {
    int count = 0;
    headerValue(rq, "transfer-encoding", count);
    if (count > 0) {
        why = "a request body is not accepted here (Transfer-Encoding)";
        return false;
    }
    std::string_view length = headerValue(rq, "content-length", count);
    if (count > 1) {
        why = "Content-Length given more than once";
        return false;
    }
    if (count == 1 && !allDigits(length)) {
        why = "Content-Length '" + std::string(length) + "' is not a number";
        return false;
    }
    // Looking for a digit other than 0 avoids converting the number, so no length of digits can
    // overflow: "000" passes and "10" is refused.
    if (count == 1 && length.find_first_not_of('0') != std::string_view::npos) {
        why = "a request body is not accepted here (Content-Length " + std::string(length) + ")";
        return false;
    }
    return true;
}

bool hostAcceptable(const HttpRequest &rq, const std::vector<std::string> &names, int &code,
                    std::string &why) {
    int count = 0;
    std::string_view value = headerValue(rq, "host", count);
    // Set ahead for the refusals below that share it; code means something only when the result is
    // false.
    code = 400;
    if (count == 0) {
        if (rq.minorVersion == 0) return true;
        why = "a Host header is needed";
        return false;
    }
    if (count > 1) {
        why = "Host given more than once";
        return false;
    }
    std::string_view host;
    bool bracketed = false;
    if (!splitHostPort(value, host, bracketed) || host.empty() ||
        (bracketed ? !ipLiteral(host, true) : !hostNameChars(host))) {
        why = "Host '" + std::string(value) + "' is not a host and port";
        return false;
    }
    std::string name = lowerCase(host);
    // A bracketed host has already been checked as an IPv6 address above. The name is compared
    // without its port, so "LocalHost:8080" matches localhost.
    if (bracketed || ipLiteral(host, false) || name == "localhost" ||
        std::find(names.begin(), names.end(), name) != names.end())
        return true;
    code = 421;
    why = "this server does not answer for '" + name +
          "': its address, localhost or a name given with --http-host";
    return false;
}

std::string allowedOrigin(std::string_view origin, const std::vector<std::string> &origins) {
    for (const std::string &o : origins) {
        if (o == "*") return "*";
        // The origin goes back as it was sent, not lower-cased, because a browser compares the
        // reply's value with its own exactly.
        if (!origin.empty() && lowerCase(origin) == o) return std::string(origin);
    }
    return "";
}

bool parseOrigin(std::string_view text, std::string &out) {
    if (text == "*") {
        out = "*";
        return true;
    }
    std::string lower = lowerCase(text);
    std::string_view rest = lower;
    if (rest.substr(0, 7) == "http://")
        rest.remove_prefix(7);
    else if (rest.substr(0, 8) == "https://")
        rest.remove_prefix(8);
    else
        return false;
    std::string_view host;
    bool bracketed = false;
    // A path or a closing slash fails here, since a slash is neither a host character nor a port
    // digit. On failure out is left alone.
    if (!splitHostPort(rest, host, bracketed) || host.empty() ||
        (bracketed ? !ipLiteral(host, true) : !hostNameChars(host)))
        return false;
    out = lower;
    return true;
}

bool parseHostName(std::string_view text, std::string &out) {
    // hostNameChars refuses empty text first, which is what makes front() valid. It also refuses a
    // colon, so no port can be given.
    if (!hostNameChars(text) || text.front() == '.' || text.front() == '-') return false;
    out = lowerCase(text);
    return true;
}
