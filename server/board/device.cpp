// The device state that every protocol client shares.
#include "device.h"

#include "board_comedi.h"
#include "board_sim.h"

// Holds one static DeviceState, built on first use, which the other functions change or read.
// deviceReplace closes the old handle through the current board, so boardSelect belongs before the
// first open.
DeviceState &deviceState() {
    static DeviceState state{&comediBoard, nullptr, {}, nullptr, false, ""};
    return state;
}

void boardSelect(bool simulate) { deviceState().board = simulate ? &simulatedBoard : &comediBoard; }

void deviceReplace(BoardDevice *opened) {
    DeviceState &s = deviceState();
    if (s.device != nullptr) s.board->close(s.device);
    s.device = opened;
}

void deviceKeepRange(const BoardRange *range) {
    DeviceState &s = deviceState();
    if (range == nullptr) {
        s.rangeType = nullptr;
        return;
    }
    s.rangeCopy = *range;
    // Points into the state itself, so the caller's range may go away.
    s.rangeType = &s.rangeCopy;
}

bool deviceIsOpen() { return deviceState().device != nullptr; }
