// The stream's parameters, read as strictly as the protocol reads its numbers.
#include "stream_params.h"

#include <set>

#include "params.h"

namespace {

// The -1 for anything but a hex digit is what decoded tests for before it joins two digits into a
// byte.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pass from left to right, so decoded bytes are not decoded again: "%2541" gives "%41".
// Nothing is refused here: a '%' without two hex digits after it stays as it is, as in "5%" or
// "%zz".
std::string decoded(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, a '/', so "0%2F2" reads as channel 0/2.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            // Lands on the second digit; the loop's own ++i then moves past it.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

enum class Index { Good, NotANumber, TooLarge };

// Decimal digits only, at most max: no sign, no other base, no wrap-around.
Index parseIndex(const std::string &text, unsigned max, unsigned &out) {
    // Empty text holds no wrong character, so without its own test it would read as 0.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return Index::NotANumber;
    unsigned long long value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so value is at most max before the next multiplication and
        // cannot wrap, however long the text. With max 255, "256" goes 2, 25, 256 and stops; "007"
        // is a good 7.
        if (value > max) return Index::TooLarge;
    }
    out = static_cast<unsigned>(value);
    return Index::Good;
}

bool parseChannel(const std::string &one, StreamParams &out, std::string &why) {
    std::size_t slash = one.find('/');
    unsigned sub = 0, chan = 0;
    Index s =
        slash == std::string::npos ? Index::NotANumber : parseIndex(one.substr(0, slash), 255, sub);
    Index c = slash == std::string::npos ? Index::NotANumber
                                         : parseIndex(one.substr(slash + 1), 65535, chan);
    // Form comes before range: "300/x" is reported as malformed, not as a subdevice out of range.
    // "0/2/3" ends here too, since "2/3" is left after the first slash.
    if (s == Index::NotANumber || c == Index::NotANumber) {
        why = "channel '" + one + "' is not SUBDEVICE/CHANNEL";
        return false;
    }
    if (s == Index::TooLarge || c == Index::TooLarge) {
        why = "channel '" + one + "': " +
              (s == Index::TooLarge
                   ? "subdevice " + one.substr(0, slash) + " is out of range (0 to 255)"
                   : "channel " + one.substr(slash + 1) + " is out of range (0 to 65535)");
        return false;
    }
    // Both lists grow together, so an index means the same channel in each. The name is made from
    // the numbers: "00/02" is named "0/2".
    out.channels.push_back({sub, chan});
    out.names.push_back(std::to_string(sub) + "/" + std::to_string(chan));
    return true;
}

// "0/2,0/3"
bool parseChannels(const std::string &text, StreamParams &out, std::string &why) {
    std::size_t at = 0;
    // With <=, a trailing comma still yields an empty last piece, which parseChannel refuses:
    // after "0/2," at is 4, the size. After "0/2" it is 4 with size 3, and the loop ends.
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        if (!parseChannel(text.substr(at, comma - at), out, why)) return false;
        if (out.channels.size() > kMaxStreamChannels) {
            why = "at most " + std::to_string(kMaxStreamChannels) + " channels per stream";
            return false;
        }
        at = comma + 1;
    }
    return true;
}

bool parseRange(const std::string &text, StreamParams &out, std::string &why) {
    Index r = parseIndex(text, 65535, out.range);
    if (r == Index::Good) return true;
    why = "range '" + text + "' " +
          (r == Index::NotANumber ? "is not a number" : "is out of range (0 to 65535)");
    return false;
}

bool parseRate(const std::string &text, StreamParams &out, std::string &why) {
    double rate = 0;
    // parseReal gets a C string, which ends at the first NUL. A "%00" in the query can put one
    // inside the text, and what follows it would go unnoticed without the second test.
    if (!parseReal(text.c_str(), rate) || text.find('\0') != std::string::npos) {
        why = "rate '" + text + "' is not a number";
        return false;
    }
    // Put as "not within range" so that a NaN, which fails both comparisons, is refused too.
    if (!(rate >= kMinStreamRate && rate <= kMaxAskedRate)) {
        why = "rate '" + text + "' is out of range (0.1 to 1000000 samples per second)";
        return false;
    }
    out.rate = rate;
    return true;
}

}  // namespace

// Splits at '&' and the first '=' before decoding, so "%26" and "%3D" stay part of a name or
// value. Empty fields are skipped, and a name without '=' gets an empty value.
std::vector<std::pair<std::string, std::string>> queryFields(const std::string &query) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = 0;
    while (at < query.size()) {
        std::size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        std::string field = query.substr(at, amp - at);
        std::size_t eq = field.find('=');
        if (!field.empty())
            fields.push_back({decoded(field.substr(0, eq)),
                              eq == std::string::npos ? "" : decoded(field.substr(eq + 1))});
        at = amp + 1;
    }
    return fields;
}

// Range and rate go into out as they are met, so out may be partly filled on false; a parameter
// not given leaves its field as the caller had it.
bool parseStreamQuery(const std::string &query, StreamParams &out, std::string &why) {
    std::string channels;
    std::set<std::string> seen;
    for (const auto &[key, value] : queryFields(query)) {
        if (key != "channels" && key != "range" && key != "rate") {
            why = "unknown parameter '" + key + "'";
            return false;
        }
        // Names are compared decoded, so "r%61te" repeats "rate".
        if (!seen.insert(key).second) {
            why = "parameter '" + key + "' is given more than once";
            return false;
        }
        bool good = key == "channels" ? (channels = value, true)
                    : key == "range"  ? parseRange(value, out, why)
                                      : parseRate(value, out, why);
        if (!good) return false;
    }
    // Catches both a missing parameter and an empty "channels=".
    if (channels.empty()) {
        why = "channels=SUBDEVICE/CHANNEL,... is needed";
        return false;
    }
    return parseChannels(channels, out, why);
}
