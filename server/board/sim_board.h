// The built-in board, described once: its subdevices, ranges and signals, and how its driver
// answers an instruction. The --simulate backend serves it in the server's own process; the
// test emulator presents the same board to comedilib as a Comedi device file.
#pragma once

#include "board.h"

namespace simboard {

enum class Kind { AnalogInput, AnalogOutput, Digital };

struct Subdevice {
    Kind kind;
    unsigned channels;
    Sample maxdata;
    const BoardRange *ranges;
    unsigned rangeCount;
};

// The device file the board is found at, and the names its driver reports and attaches by.
constexpr const char *kDevicePath = "/dev/comedi0";
constexpr const char *kDriverName = "morva_sim";
constexpr const char *kBoardName = "morva_sim";

unsigned subdeviceCount();
const Subdevice &subdevice(unsigned index);  // index < subdeviceCount()

// The library's packing of channel, range and reference into one word, and its unpacking.
unsigned pack(unsigned channel, unsigned range, unsigned aref);
unsigned channelOf(unsigned chanspec);
unsigned rangeOf(unsigned chanspec);

// What the driver does with one instruction on one packed channel. Each returns 0 on success
// or the error number the driver gives: EINVAL for a subdevice, channel or range that does
// not exist, a subdevice that cannot do the instruction, or a value it does not take.
int readSample(unsigned subdevice, unsigned chanspec, Sample *data);
int writeSample(unsigned subdevice, unsigned chanspec, Sample data);
// Digital lines as a word: the lines in mask take their values from bits; *now gets them all.
int updateLines(unsigned subdevice, unsigned mask, unsigned bits, unsigned *now);
int setDirection(unsigned subdevice, unsigned chanspec, unsigned direction);

// Puts outputs, lines and directions back as they are at power-up.
void resetState();

}  // namespace simboard
