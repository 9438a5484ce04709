// Numeric request parameters, read strictly.
#include "params.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace {

// Checks a token's spelling by hand before strtoll or strtod converts it, since these alone would
// take leading blanks, trailing text and, for reals, hexadecimal, inf and nan. intParam and
// realParam wrap the checks for a request: on failure they send a reply naming the function and
// the parameter, return false and leave out untouched.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char *skipDigits(const char *p) {
    while (isDigit(*p)) ++p;
    return p;
}

// Returns false in every case, so that a caller can refuse and return in one statement.
bool refuseParam(Request &rq, int pos, const char *name, const char *what) {
    char token[160];
    char text[400];
    snprintf(text, sizeof text, "%s: %s '%s' %s", rq.par[1], name,
             quotedToken(rq.par[pos], token, sizeof token), what);
    reply(rq, rq.onFailure, text);
    return false;
}

}  // namespace

bool parseInt32(const char *text, std::uint32_t &out) {
    const char *digits = text + (*text == '-' || *text == '+' ? 1 : 0);
    if (!isDigit(*digits) || *skipDigits(digits) != '\0') return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    long long value = strtoll(text, nullptr, 10);
    if (errno == ERANGE || value < -2147483648LL || value > 4294967295LL) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

bool parseReal(const char *text, double &out) {
    const char *p = text + (*text == '-' || *text == '+' ? 1 : 0);
    const char *whole = p;
    p = skipDigits(p);
    bool digits = p != whole;
    if (*p == '.') {
        const char *fraction = ++p;
        p = skipDigits(p);
        // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
        digits = digits || p != fraction;
    }
    if (!digits) return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '-' || *p == '+') ++p;
        if (!isDigit(*p)) return false;
        p = skipDigits(p);
    }
    if (*p != '\0') return false;
    double value = strtod(text, nullptr);
    // Well-formed text can still overflow: 1e999 gives infinity.
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
}

bool intParam(Request &rq, int pos, const char *name, std::uint32_t &out) {
    if (parseInt32(rq.par[pos], out)) return true;
    const char *t = rq.par[pos];
    const char *digits = t + (*t == '-' || *t == '+' ? 1 : 0);
    // Tells the two reasons apart: 5000000000 is out of range, 12a is not a number.
    bool numeric = isDigit(*digits) && *skipDigits(digits) == '\0';
    return refuseParam(rq, pos, name, numeric ? "is out of range" : "is not a number");
}

bool realParam(Request &rq, int pos, const char *name, double &out) {
    if (parseReal(rq.par[pos], out)) return true;
    return refuseParam(rq, pos, name, "is not a finite real number");
}
