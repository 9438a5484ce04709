// The query of /api/stream taken strictly: each parameter once, numbers in decimal and within
// range, and a refusal that says which value is wrong and why.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct StreamParams {
    std::vector<std::pair<unsigned, unsigned>> channels;  // subdevice, channel
    std::vector<std::string> names;                       // "0/2", as the events name them
    unsigned range = 0;
    double rate = 10;  // samplings per second asked for
};

// The lowest and highest rates a stream may ask for (samplings per second), and the most
// channels it takes.
constexpr double kMinStreamRate = 0.1;
constexpr double kMaxAskedRate = 1e6;
constexpr std::size_t kMaxStreamChannels = 16;

// "channels=0/2,0/3&range=0&rate=100" into out; false with why (the reply's error text).
bool parseStreamQuery(const std::string &query, StreamParams &out, std::string &why);

// name=value pairs of a query, percent-decoded ('+' is a blank), in order.
std::vector<std::pair<std::string, std::string>> queryFields(const std::string &query);
