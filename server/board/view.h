// The board as the HTTP port sees it, through a handle of its own on device 0: its description,
// and values in volts. Nothing here writes to the board or changes what protocol clients opened
// and kept.
#pragma once

#include <string>

#include "describe.h"

// False with the library's error text when the device cannot be opened or described.
bool viewDescribe(BoardDescription &out, std::string &error);
// A channel's value in its range's units; a sample on the rails is the range's limit.
bool viewReadVolts(unsigned subdevice, unsigned channel, unsigned range, double &volts,
                   std::string &error);
// Gives up the HTTP port's handle (opened again when needed).
void viewClose();
