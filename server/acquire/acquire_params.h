// The texts of an acquisition request, read strictly and alike on both ports: each false with a
// sentence that names the parameter and its text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr unsigned kMaxAcquireChannels = 16;

// "0,1,2,3": 1 to kMaxAcquireChannels channel numbers, each once.
bool parseChannelList(const std::string &text, std::vector<unsigned> &channels, std::string &why);
// Samples per second per channel: a decimal real number, finite and above 0.
bool parseRate(const std::string &text, double &rate, std::string &why);
// Samples per channel: 0 (continuous) to 4294967295.
bool parseSamples(const std::string &text, std::uint64_t &samples, std::string &why);
// The channels of a list, each once and at most kMaxAcquireChannels of them.
bool checkChannelCount(const std::vector<unsigned> &channels, std::string &why);

// The device file of a device number token, as comedi_open makes it (its first two characters),
// and the number itself (0 when they are not digits).
std::string acquireDevicePath(const std::string &token);
unsigned acquireDeviceNumber(const std::string &token);
