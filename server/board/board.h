// The seam between the device operations and the hardware: one table of calls per board backend
// (board_comedi.h, board_sim.h).
#pragma once

#include <cstdint>

// A raw sample, the library's lsampl_t.
using Sample = std::uint32_t;

// One range of a channel: its limits in physical units and the unit code.
struct BoardRange {
    double min;
    double max;
    unsigned unit;
};

// An open device of whichever backend opened it; only that backend looks inside.
struct BoardDevice;

// The calls of one backend. Each behaves like the library call of the same name: a negative
// result (or a maximum of 0, or false for a range) is a failure, and lastError() then gives the
// error number that boardErrorText() turns into the library's text.
struct Board {
    BoardDevice *(*open)(const char *path);  // null on failure
    int (*close)(BoardDevice *dev);
    int (*getNSubdevices)(BoardDevice *dev);
    Sample (*getMaxdata)(BoardDevice *dev, unsigned subdevice, unsigned channel);
    bool (*getRange)(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned range,
                     BoardRange *out);
    int (*dataRead)(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned range,
                    unsigned aref, Sample *data);
    int (*dataWrite)(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned range,
                     unsigned aref, Sample data);
    int (*dioConfig)(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned direction);
    int (*dioRead)(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned *bit);
    int (*dioWrite)(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned bit);
    int (*lastError)();
    // What the board description is made of: a subdevice's type (the library's
    // COMEDI_SUBD_* number), its channels, and a channel's ranges.
    int (*getSubdeviceType)(BoardDevice *dev, unsigned subdevice);
    int (*getNChannels)(BoardDevice *dev, unsigned subdevice);
    int (*getNRanges)(BoardDevice *dev, unsigned subdevice, unsigned channel);
};

// The library's constants that callers pass through the seam.
constexpr unsigned kArefGround = 0;  // analog reference: ground
constexpr unsigned kDioInput = 0;    // digital line direction: input
constexpr unsigned kDioOutput = 1;   // digital line direction: output

// The library's subdevice types and units, as the board description names them.
enum SubdeviceType : int {
    kSubdUnused = 0, kSubdAi, kSubdAo, kSubdDi, kSubdDo, kSubdDio, kSubdCounter, kSubdTimer,
    kSubdMemory, kSubdCalib, kSubdProc, kSubdSerial, kSubdPwm
};
constexpr unsigned kBoardUnitVolt = 0, kBoardUnitMilliAmpere = 1, kBoardUnitNone = 2;
