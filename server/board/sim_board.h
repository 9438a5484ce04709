// The built-in board, described once: its subdevices, ranges and signals, and how its driver
// answers an instruction. The --simulate backend serves it in the server's own process; the
// test emulator presents the same board to comedilib as a Comedi device file.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Puts outputs, lines and directions back as they are at power-up (and ends a running command).
void resetState();

// Timed commands on the analog input, as its driver runs them: a scan clock that counts ticks
// of kTimerTickNs, one converter that needs kMinConvertNs per sample, and a buffer of
// kBufferSamples 16-bit samples between the board and whoever reads the device file.
constexpr unsigned kTimerTickNs = 50;
constexpr unsigned kMinConvertNs = 500;
constexpr unsigned kMaxPeriodNs = 4294967250u;  // the largest whole number of ticks in 32 bits
constexpr unsigned long kBufferSamples = 1ul << 21;

// The library's flags of a subdevice (kSdf*), busy and running while a command runs; -1 for a
// subdevice that does not exist.
int subdeviceFlags(unsigned subdevice);

// Whether a subdevice runs timed commands, and how many channels a command's list may hold.
bool runsCommands(unsigned subdevice);
unsigned commandChannels(unsigned subdevice);

// The test of a command, the core's checks first (a subdevice without commands, a channel list
// longer than the board takes or naming a channel or range that does not exist: -EIO or -EINVAL)
// and then the driver's steps: 0 when the board runs the command as it stands, else the step
// (1 sources, 2 their combination, 3 arguments out of bounds, 4 timings rounded to the clock,
// 5 the channel list) that changed or refused it.
int commandTest(BoardCommand &cmd);

// Starts the command at nowNs (monotonic): 0, or the error number (EBUSY while a command runs,
// EINVAL for no channel list, EAGAIN when the test would change it, EIO without commands).
int commandStart(const BoardCommand &cmd, std::int64_t nowNs);

// Ends a running command; 0, or EINVAL for a subdevice that does not exist.
int commandCancel(unsigned subdevice);

// Reading the device file at nowNs, without waiting: the samples taken and not yet read, as
// 16-bit words (the scans in the channel list's order), at most `bytes` of them.
BoardReadResult commandRead(unsigned subdevice, void *buf, std::size_t bytes, std::int64_t nowNs);

// Whether a command runs (taking samples, or holding samples not yet read) on the subdevice.
bool commandRunning(unsigned subdevice);

// The sample that scan k takes on a packed channel when scans are periodNs apart: the board's
// signals at the scan's exact time, channels 0 and 1 as the outputs stand now.
Sample scanSample(std::uint64_t k, std::uint64_t periodNs, unsigned chanspec);

}  // namespace simboard
