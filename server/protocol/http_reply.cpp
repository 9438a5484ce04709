// The head of the server's HTTP/1.1 replies: status line, date, length, connection.
#include "http_reply.h"

#include <cstdio>
#include <ctime>

#include "settings.h"

int httpCodeFor(const char *onStatus) { return onStatus[0] == '0' ? kHttpOk : kHttpUnprocessable; }

const char *httpReason(int code) {
    switch (code) {
        case kHttpOk: return "OK";
        case kHttpNoContent: return "No Content";
        case kHttpBadRequest: return "Bad Request";
        case kHttpNotFound: return "Not Found";
        case kHttpUnprocessable: return "Unprocessable Content";
        case kHttpHeadersTooLarge: return "Request Header Fields Too Large";
        case kHttpUnavailable: return "Service Unavailable";
        default: return "Error";
    }
}

const char *httpDate() {
    static char text[40];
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

void appendHttpHead(std::string &out, int code, std::size_t bodyLength, bool keepOpen) {
    char head[320];
    int n = snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\n", code, httpReason(code));
    if (code != kHttpNoContent)
        n += snprintf(head + n, sizeof head - n,
                      "Content-Type: text/plain\r\nContent-Length: %zu\r\n", bodyLength);
    n += snprintf(head + n, sizeof head - n, "Date: %s\r\n", httpDate());
    if (code == kHttpUnavailable)
        n += snprintf(head + n, sizeof head - n, "Retry-After: %d\r\n", kRetryAfterSeconds);
    if (keepOpen)
        n += snprintf(head + n, sizeof head - n,
                      "Connection: keep-alive\r\nKeep-Alive: timeout=%d\r\n\r\n",
                      settings.sessionIdleMs / 1000);
    else
        n += snprintf(head + n, sizeof head - n, "Connection: close\r\n\r\n");
    out.append(head, static_cast<std::size_t>(n));
}
