// The board as the HTTP port sees it, through a handle of its own on device 0: its description,
// and values in volts. Nothing here writes to the board or changes what protocol clients opened
// and kept.
#pragma once

#include <string>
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

// False with the library's error text when the device cannot be opened or described.
bool viewDescribe(BoardDescription &out, std::string &error);
// A channel's value in its range's units; a sample on the rails is the range's limit.
bool viewReadVolts(unsigned subdevice, unsigned channel, unsigned range, double &volts,
                   std::string &error);
// Gives up the HTTP port's handle (opened again when needed).
void viewClose();
// Whether a protocol client has opened the device.
bool deviceIsOpen();

// The shortest text that reads back as the same double.
void roundTripText(double value, char *text, std::size_t size);
