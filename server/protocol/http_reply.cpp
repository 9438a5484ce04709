// The head of the server's HTTP/1.1 replies: status line, date, length, connection.
#include "http_reply.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "settings.h"

// Composes the head of a reply as text appended to the caller's string. A status token is turned
// into a code by its first character alone; the code then selects the reason phrase and decides
// which header lines appear. The date comes from a text kept in static storage, remade when the
// clock's second has changed.
int httpCodeFor(const char *onStatus) {
    return onStatus[0] == '0' ? kHttpOk : kHttpUnprocessable;
}

const char *httpReason(int code) {
    switch (code) {
        case kHttpOk:
            return "OK";
        case kHttpNoContent:
            return "No Content";
        case kHttpBadRequest:
            return "Bad Request";
        case kHttpNotFound:
            return "Not Found";
        case kHttpUnprocessable:
            return "Unprocessable Content";
        case kHttpHeadersTooLarge:
            return "Request Header Fields Too Large";
        case kHttpUnavailable:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

const char *httpDate() {
    static char text[40];
    // Differs from any present time, so the first call fills text.
    static time_t madeFor = -1;
    time_t now = time(nullptr);
    if (now != madeFor) {
        // By hand rather than strftime: the names must not follow a locale.
        static const char days[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        struct tm utc {};
        gmtime_r(&now, &utc);
        snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                 utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                 utc.tm_sec);
        madeFor = now;
    }
    return text;
}

namespace {

void appendNumber(std::string &out, std::size_t n) {
    // Room for the 20 digits of the largest 64-bit number; to_chars writes no terminator, so the
    // length is taken from done.ptr.
    char digits[24];
    auto done = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, static_cast<std::size_t>(done.ptr - digits));
}

}  // namespace

// Made of appends rather than one formatted print: this runs for every reply of a session.
void appendHttpHead(std::string &out, int code, std::size_t bodyLength, bool keepOpen) {
    out += "HTTP/1.1 ";
    appendNumber(out, static_cast<std::size_t>(code));
    out += ' ';
    out += httpReason(code);
    // A 204 reply has no body, so bodyLength is ignored for it.
    if (code != kHttpNoContent) {
        out += "\r\nContent-Type: text/plain\r\nContent-Length: ";
        appendNumber(out, bodyLength);
    }
    out += "\r\nDate: ";
    // Copied at once, since a call in a later second rewrites the static text.
    out += httpDate();
    if (code == kHttpUnavailable) {
        out += "\r\nRetry-After: ";
        appendNumber(out, kRetryAfterSeconds);
    }
    if (keepOpen) {
        out += "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=";
        // Whole seconds, rounded down: 2500 ms is announced as 2.
        appendNumber(out, static_cast<std::size_t>(settings.sessionIdleMs / 1000));
        out += "\r\n\r\n";
    } else {
        out += "\r\nConnection: close\r\n\r\n";
    }
}
