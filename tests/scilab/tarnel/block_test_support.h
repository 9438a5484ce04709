// Shared by the block tests: the host's character codes, the block's integer parameters, and
// requests to the real server.
#pragma once

#include <string>
#include <vector>

#include "morva_server.h"

namespace blocktest {

// Every character the host's table has a code for.
extern const char kAllHostCharacters[];

// The host's internal code of each character of text (fails the test for an unknown one).
std::vector<int> hostCodes(const std::string &text);

// ipar of the block: the five lengths, then the five texts' codes, in the order given.
std::vector<int> packTexts(const std::vector<std::string> &texts);

// One request to the real server that must succeed; its message text.
std::string call(morvatest::MorvaServer &server, const std::string &path);
// Opens the simulated board and sets analog output 0 (wired to input 0) to sample.
void setAnalogOutput0(morvatest::MorvaServer &server, unsigned sample);
// The value the block must output for a sample of input 0, range 0, as the server's conversion
// gives it; checked against the range -10..10 V of the board.
double serverVolts(morvatest::MorvaServer &server, unsigned sample);

}  // namespace blocktest
