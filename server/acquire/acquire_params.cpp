// The texts of an acquisition request, read strictly.
#include "acquire_params.h"

#include <algorithm>
#include <cmath>

#include "params.h"
#include "text.h"

namespace {

// A client's text as a reply may show it: control characters escaped, long ones cut.
std::string quoted(const std::string &text) {
    char token[160];
    return quotedToken(text.c_str(), token, sizeof token);
}

// The empty check matters because all_of is true of an empty range. Signs, spaces and points are
// refused too, which stoul alone would let through.
bool allDigits(const std::string &text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A channel number: 1 to 5 digits, at most 65535 (the width of the channel in a packed word).
bool channelNumber(const std::string &text, unsigned &out) {
    // The length is tested before stoul, so the value is at most 99999 and the conversion cannot
    // throw. Leading zeros count: "00007" is 7, "000007" is refused.
    if (!allDigits(text) || text.size() > 5) return false;
    unsigned long value = std::stoul(text);
    if (value > 65535) return false;
    out = static_cast<unsigned>(value);
    return true;
}

}  // namespace

bool parseChannelList(const std::string &text, std::vector<unsigned> &channels, std::string &why) {
    channels.clear();
    std::size_t at = 0;
    for (;;) {
        // Without another comma find gives npos, which min turns into the text's size, so the last
        // piece runs to the end.
        std::size_t comma = std::min(text.find(',', at), text.size());
        unsigned channel = 0;
        // An empty piece fails here, so "", "1,,2" and "1," are all refused; for "1," the last
        // substr starts at the text's size, which is allowed and gives "".
        if (!channelNumber(text.substr(at, comma - at), channel)) {
            why = "channels '" + quoted(text) +
                  "' is not a list of channel numbers separated by commas";
            return false;
        }
        channels.push_back(channel);
        if (comma == text.size()) break;
        at = comma + 1;
    }
    return checkChannelCount(channels, why);
}

bool checkChannelCount(const std::vector<unsigned> &channels, std::string &why) {
    if (channels.size() > kMaxAcquireChannels) {
        why = std::to_string(channels.size()) + " channels: at most " +
              std::to_string(kMaxAcquireChannels) + " in one acquisition";
        return false;
    }
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // Looks for the channel among those before it only: in 3,5,3 the last entry finds the
        // first. For i = 0 the range is empty.
        if (std::find(channels.begin(), channels.begin() + static_cast<long>(i), channels[i]) !=
            channels.begin() + static_cast<long>(i)) {
            why = "channel " + std::to_string(channels[i]) + " is listed twice";
            return false;
        }
    }
    return !channels.empty();
}

bool parseRate(const std::string &text, double &rate, std::string &why) {
    // Written as !(rate > 0) so that NaN, for which every comparison is false, is refused as well.
    if (!parseReal(text.c_str(), rate) || !(rate > 0) || !std::isfinite(rate)) {
        why = "rate '" + quoted(text) + "' is not a number of samples per second above 0";
        return false;
    }
    return true;
}

bool parseSamples(const std::string &text, std::uint64_t &samples, std::string &why) {
    // Ten digits at most keep stoull from overflowing; 4294967296 has ten and is refused by the
    // comparison.
    if (!allDigits(text) || text.size() > 10 || std::stoull(text) > 4294967295ull) {
        why = "samples '" + quoted(text) +
              "' is not a whole number from 0 (continuous) to 4294967295";
        return false;
    }
    samples = std::stoull(text);
    return true;
}

std::string acquireDevicePath(const std::string &token) {
    return "/dev/comedi" + token.substr(0, 2);
}

unsigned acquireDeviceNumber(const std::string &token) {
    // The digits are checked first because stoul throws on text such as "x1".
    std::string two = token.substr(0, 2);
    return allDigits(two) ? static_cast<unsigned>(std::stoul(two)) : 0;
}
