// The seam between the device operations and the hardware: one table of calls per board backend
// (board_comedi.h, board_sim.h).
#pragma once

#include <cstddef>
#include <cstdint>

// A raw sample, the library's lsampl_t.
using Sample = std::uint32_t;

// The most channels one timed command takes here.
constexpr unsigned kMaxCommandChannels = 16;

// A timed command as the library's comedi_cmd holds it: trigger sources (kTrig*) with their
// arguments, and the channel list of packed channel, range and reference words.
struct BoardCommand {
    unsigned subdevice = 0;
    unsigned flags = 0;
    unsigned startSrc = 0, startArg = 0;
    unsigned scanBeginSrc = 0, scanBeginArg = 0;
    unsigned convertSrc = 0, convertArg = 0;
    unsigned scanEndSrc = 0, scanEndArg = 0;
    unsigned stopSrc = 0, stopArg = 0;
    unsigned chanlist[kMaxCommandChannels] = {};
    unsigned chanlistLen = 0;
    bool withChanlist = false;  // chanlist holds chanlistLen entries to pass (else none is)
    // Set by command(): when the board started, on the monotonic clock (monotonicNs).
    std::int64_t startedNs = 0;
};

// The outcome of reading what a running command has acquired: like read() on the device file.
// bytes > 0: that many bytes of samples; 0: the command has ended and everything was read;
// -1: nothing now (err EAGAIN), the board's buffer overflowed (EPIPE), or another error.
struct BoardReadResult {
    long bytes;
    int err;
};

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
    // Timed commands, as comedi_get_subdevice_flags, comedi_get_cmd_generic_timed,
    // comedi_command_test (0 to 5), comedi_command and comedi_cancel; and the reading of what
    // the command acquired from the device, without waiting.
    int (*getSubdeviceFlags)(BoardDevice *dev, unsigned subdevice);
    int (*cmdGenericTimed)(BoardDevice *dev, unsigned subdevice, BoardCommand *cmd,
                           unsigned chanlistLen, unsigned scanPeriodNs);
    int (*commandTest)(BoardDevice *dev, BoardCommand *cmd);
    int (*command)(BoardDevice *dev, BoardCommand *cmd);
    int (*cancel)(BoardDevice *dev, unsigned subdevice);
    BoardReadResult (*readAcquired)(BoardDevice *dev, unsigned subdevice, void *buf,
                                    std::size_t bytes);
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

// The library's trigger sources, rounding flags and subdevice flags that commands use.
constexpr unsigned kTrigNone = 0x1, kTrigNow = 0x2, kTrigFollow = 0x4, kTrigTimer = 0x10,
                   kTrigCount = 0x20, kTrigInt = 0x80, kTrigAny = 0xffffffffu;
constexpr unsigned kCmdRoundMask = 0x30000, kCmdRoundNearest = 0, kCmdRoundDown = 0x10000,
                   kCmdRoundUp = 0x20000;
constexpr int kSdfBusy = 0x1, kSdfCmdRead = 0x8000, kSdfReadable = 0x10000,
              kSdfWritable = 0x20000, kSdfGround = 0x100000, kSdfRunning = 0x08000000,
              kSdfLsampl = 0x10000000;
