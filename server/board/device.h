// The device state that every protocol client shares: the backend chosen at start-up, the open
// device and the last range that comedi_get_range left for the conversions.
#pragma once

#include <string>

#include "board.h"

struct DeviceState {
    const Board *board;                      // the backend
    BoardDevice *device = nullptr;           // the open device, or null
    BoardRange rangeCopy{};                  // the last range, copied so that no device owns it
    const BoardRange *rangeType = nullptr;   // &rangeCopy, or null when there is none
    bool getRangeWasExecuted = false;        // rangeType came from comedi_get_range
    std::string path;                        // the device file of `device`
};

// The one device state of the server (the comedilib backend until boardSelect says otherwise).
DeviceState &deviceState();

// Chooses the backend at start-up: the simulated board or comedilib.
void boardSelect(bool simulate);

// A new open replaces the device: the handle it replaces is closed; the range stays a copy.
void deviceReplace(BoardDevice *opened);

// Keeps a copy of range for the conversions, or none (null).
void deviceKeepRange(const BoardRange *range);

// Whether a protocol client has opened the device.
bool deviceIsOpen();
