// The simulated board of --simulate: a small analog and digital board that fails the way the
// Comedi library and its kernel driver fail, so that clients see no difference but the values.
#include <comedi_errno.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "board.h"

// A handle of the simulated board; the board itself outlives every handle.
struct BoardDevice {
    bool open;
};

namespace {

constexpr const char *kDevicePath = "/dev/comedi0";
constexpr Sample kAnalogMax = 65535;
constexpr Sample kDigitalMax = 1;
constexpr unsigned kUnitVolt = 0;

enum class Kind { AnalogInput, AnalogOutput, Digital };

struct Subdevice {
    Kind kind;
    unsigned channels;
    Sample maxdata;
    const BoardRange *ranges;
    unsigned rangeCount;
};

const BoardRange kInputRanges[] = {
    {-10.0, 10.0, kUnitVolt}, {-5.0, 5.0, kUnitVolt}, {0.0, 10.0, kUnitVolt}};
const BoardRange kOutputRanges[] = {{-10.0, 10.0, kUnitVolt}};
const BoardRange kDigitalRanges[] = {{0.0, 1.0, kUnitVolt}};  // what drivers give digital lines

const Subdevice kSubdevices[] = {
    {Kind::AnalogInput, 16, kAnalogMax, kInputRanges, 3},
    {Kind::AnalogOutput, 2, kAnalogMax, kOutputRanges, 1},
    {Kind::Digital, 8, kDigitalMax, kDigitalRanges, 1},
};
constexpr unsigned kSubdeviceCount = sizeof kSubdevices / sizeof kSubdevices[0];

constexpr unsigned kOutputChannels = 2;
constexpr unsigned kFirstFixedChannel = 3;
constexpr unsigned kSineChannel = 2;
constexpr double kSineAmplitude = 5.0;  // volts, at 1 Hz

// Input channels 3 to 15: 14 sits on the top of the widest range, 15 beyond the bottom of all.
const double kFixedVolts[] = {0.0,  1.0, -1.0, 2.5, -2.5, 3.3,  4.5,
                              -4.5, 7.5, -7.5, 9.0, 10.0, -12.0};
static_assert(sizeof kFixedVolts / sizeof kFixedVolts[0] == 16 - kFirstFixedChannel,
              "one fixed voltage per remaining input channel");

// What the board holds between handles, like hardware: output samples, line values, directions.
struct BoardState {
    Sample outputs[kOutputChannels];
    unsigned lines;       // bit n is line n
    unsigned directions;  // bit n set: line n is an output
};

BoardState initialState() {
    Sample zeroVolt = boardFromPhys(0.0, kOutputRanges[0], kAnalogMax);
    return BoardState{{zeroVolt, zeroVolt}, 0, 0};
}

BoardState &state() {
    static BoardState board = initialState();
    return board;
}

int lastErrno = 0;

bool fail(int errnum) {
    lastErrno = errnum;
    return false;
}

// The library's checks of its own, made before anything reaches the driver.
bool validSubdevice(unsigned subdevice) {
    return subdevice < kSubdeviceCount || fail(EINVAL_SUBD);
}

bool validChannel(unsigned subdevice, unsigned channel) {
    if (!validSubdevice(subdevice)) return false;
    return channel < kSubdevices[subdevice].channels || fail(EINVAL_CHAN);
}

bool isDigital(unsigned subdevice) {
    return kSubdevices[subdevice].kind == Kind::Digital || fail(EINVAL_SUBD);
}

// The driver sees channel, range and reference packed into one word as the library packs them,
// so a channel past 16 bits spills into the range; it then checks what it unpacks.
struct Chanspec {
    unsigned channel;
    unsigned range;
};

Chanspec packed(unsigned channel, unsigned range, unsigned aref) {
    unsigned word = ((aref & 0x3u) << 24) | ((range & 0xffu) << 16) | channel;
    return Chanspec{word & 0xffffu, (word >> 16) & 0xffu};
}

bool driverAccepts(const Subdevice &sub, Chanspec spec) {
    return (spec.channel < sub.channels && spec.range < sub.rangeCount) || fail(EINVAL);
}

// The library's own arithmetic, rails included, so that the wired inputs agree to the last bit
// with what a client converts.
double voltsOf(Sample sample, const BoardRange &range) {
    double x = sample;
    x /= kAnalogMax;
    x *= range.max - range.min;
    return x + range.min;
}

double sineVolts() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return kSineAmplitude * std::sin(2.0 * M_PI * (now.tv_nsec / 1e9));
}

double inputVolts(unsigned channel) {
    if (channel < kOutputChannels) return voltsOf(state().outputs[channel], kOutputRanges[0]);
    if (channel == kSineChannel) return sineVolts();
    return kFixedVolts[channel - kFirstFixedChannel];
}

bool lineIs(unsigned bits, unsigned line) {
    return (bits >> line) & 1u;
}

unsigned withLine(unsigned bits, unsigned line, bool set) {
    return set ? bits | (1u << line) : bits & ~(1u << line);
}

Sample sampleOf(unsigned subdevice, Chanspec spec) {
    switch (kSubdevices[subdevice].kind) {
        case Kind::AnalogInput:
            return boardFromPhys(inputVolts(spec.channel), kInputRanges[spec.range], kAnalogMax);
        case Kind::AnalogOutput:
            return state().outputs[spec.channel];  // read back what was written
        case Kind::Digital:
            break;
    }
    return lineIs(state().lines, spec.channel);
}

// Outputs hold what is written; input channels cannot be written.
bool store(unsigned subdevice, unsigned channel, Sample data) {
    const Subdevice &sub = kSubdevices[subdevice];
    if (data > sub.maxdata || sub.kind == Kind::AnalogInput) return fail(EINVAL);
    if (sub.kind == Kind::AnalogOutput) {
        state().outputs[channel] = data;
    } else {
        state().lines = withLine(state().lines, channel, data != 0);
    }
    return true;
}

BoardDevice *simOpen(const char *path) {
    if (std::strcmp(path, kDevicePath) != 0) {
        fail(ENOENT);
        return nullptr;
    }
    return new BoardDevice{true};
}

int simClose(BoardDevice *dev) {
    delete dev;
    return 0;
}

int simGetNSubdevices(BoardDevice *) {
    return kSubdeviceCount;
}

Sample simGetMaxdata(BoardDevice *, unsigned subdevice, unsigned channel) {
    if (!validChannel(subdevice, channel)) return 0;
    return kSubdevices[subdevice].maxdata;
}

// A range index past the channel's ranges fails without an error number, as in the library.
bool simGetRange(BoardDevice *, unsigned subdevice, unsigned channel, unsigned range,
                 BoardRange *out) {
    if (!validChannel(subdevice, channel)) return false;
    const Subdevice &sub = kSubdevices[subdevice];
    if (range >= sub.rangeCount) return false;
    *out = sub.ranges[range];
    return true;
}

int simDataRead(BoardDevice *, unsigned subdevice, unsigned channel, unsigned range, unsigned aref,
                Sample *data) {
    if (!validSubdevice(subdevice)) return -1;
    Chanspec spec = packed(channel, range, aref);
    if (!driverAccepts(kSubdevices[subdevice], spec)) return -1;
    *data = sampleOf(subdevice, spec);
    return 1;
}

int simDataWrite(BoardDevice *, unsigned subdevice, unsigned channel, unsigned range, unsigned aref,
                 Sample data) {
    if (!validChannel(subdevice, channel)) return -1;
    Chanspec spec = packed(channel, range, aref);
    if (!driverAccepts(kSubdevices[subdevice], spec)) return -1;
    return store(subdevice, spec.channel, data) ? 1 : -1;
}

int simDioConfig(BoardDevice *, unsigned subdevice, unsigned channel, unsigned direction) {
    if (!validChannel(subdevice, channel) || !isDigital(subdevice)) return -1;
    if (direction != kDioInput && direction != kDioOutput) {
        fail(EINVAL);
        return -1;
    }
    state().directions = withLine(state().directions, channel, direction == kDioOutput);
    return 1;
}

int simDioRead(BoardDevice *, unsigned subdevice, unsigned channel, unsigned *bit) {
    if (!validChannel(subdevice, channel) || !isDigital(subdevice)) return -1;
    *bit = lineIs(state().lines, channel);
    return 1;
}

int simDioWrite(BoardDevice *, unsigned subdevice, unsigned channel, unsigned bit) {
    if (!validChannel(subdevice, channel) || !isDigital(subdevice)) return -1;
    return store(subdevice, channel, bit) ? 1 : -1;
}

int simLastError() {
    return lastErrno;
}

int simGetSubdeviceType(BoardDevice *, unsigned subdevice) {
    if (!validSubdevice(subdevice)) return -1;
    switch (kSubdevices[subdevice].kind) {
        case Kind::AnalogInput: return kSubdAi;
        case Kind::AnalogOutput: return kSubdAo;
        case Kind::Digital: break;
    }
    return kSubdDio;
}

int simGetNChannels(BoardDevice *, unsigned subdevice) {
    if (!validSubdevice(subdevice)) return -1;
    return static_cast<int>(kSubdevices[subdevice].channels);
}

int simGetNRanges(BoardDevice *, unsigned subdevice, unsigned channel) {
    if (!validChannel(subdevice, channel)) return -1;
    return static_cast<int>(kSubdevices[subdevice].rangeCount);
}

}  // namespace

const Board simulatedBoard = {simOpen,     simClose,    simGetNSubdevices, simGetMaxdata,
                              simGetRange, simDataRead, simDataWrite,      simDioConfig,
                              simDioRead,  simDioWrite, simLastError,      simGetSubdeviceType,
                              simGetNChannels, simGetNRanges};
