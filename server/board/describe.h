// What a board is made of, as the board description request and the HTTP port show it.
#pragma once

#include <vector>

#include "board.h"

struct RangeDescription {
    double min, max;
    const char *unit;  // "V", "mA" or "none"
};

struct SubdeviceDescription {
    const char *type;  // "ai", "ao", "dio", ... as the library's subdevice types
    unsigned channels = 0;
    Sample maxdata = 0;  // of channel 0
    std::vector<RangeDescription> ranges;  // of channel 0
};

struct BoardDescription {
    std::vector<SubdeviceDescription> subdevices;
};

// A range's unit as the description names it: "V", "mA" or "none".
const char *unitName(unsigned unit);

// The description of an open device of board; false when the backend fails (its lastError()
// tells why).
bool describeBoard(const Board &board, BoardDevice *device, BoardDescription &out);
