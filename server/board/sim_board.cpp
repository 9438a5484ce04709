// The built-in board: one analog input, one analog output wired back to two inputs, eight
// digital lines, and the driver's answers to instructions on them.
#include "sim_board.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "board_comedi.h"

namespace simboard {
namespace {

constexpr Sample kAnalogMax = 65535;
constexpr Sample kDigitalMax = 1;
constexpr unsigned kUnitVolt = 0;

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

unsigned allLines(const Subdevice &sub) {
    return (1u << sub.channels) - 1u;
}

// The driver core's checks before any instruction reaches the board's own code.
bool accepts(unsigned subdevice, unsigned chanspec) {
    if (subdevice >= kSubdeviceCount) return false;
    const Subdevice &sub = kSubdevices[subdevice];
    return channelOf(chanspec) < sub.channels && rangeOf(chanspec) < sub.rangeCount;
}

}  // namespace

unsigned subdeviceCount() {
    return kSubdeviceCount;
}

const Subdevice &subdevice(unsigned index) {
    return kSubdevices[index];
}

unsigned pack(unsigned channel, unsigned range, unsigned aref) {
    return ((aref & 0x3u) << 24) | ((range & 0xffu) << 16) | channel;
}

unsigned channelOf(unsigned chanspec) {
    return chanspec & 0xffffu;
}

unsigned rangeOf(unsigned chanspec) {
    return (chanspec >> 16) & 0xffu;
}

int readSample(unsigned subdevice, unsigned chanspec, Sample *data) {
    if (!accepts(subdevice, chanspec)) return EINVAL;
    unsigned channel = channelOf(chanspec);
    switch (kSubdevices[subdevice].kind) {
        case Kind::AnalogInput:
            *data = boardFromPhys(inputVolts(channel), kInputRanges[rangeOf(chanspec)], kAnalogMax);
            break;
        case Kind::AnalogOutput:
            *data = state().outputs[channel];  // read back what was written
            break;
        case Kind::Digital:
            *data = lineIs(state().lines, channel);
            break;
    }
    return 0;
}

// Outputs hold what is written; input channels cannot be written.
int writeSample(unsigned subdevice, unsigned chanspec, Sample data) {
    if (!accepts(subdevice, chanspec)) return EINVAL;
    const Subdevice &sub = kSubdevices[subdevice];
    unsigned channel = channelOf(chanspec);
    if (data > sub.maxdata || sub.kind == Kind::AnalogInput) return EINVAL;
    if (sub.kind == Kind::AnalogOutput) {
        state().outputs[channel] = data;
    } else {
        state().lines = withLine(state().lines, channel, data != 0);
    }
    return 0;
}

int updateLines(unsigned subdevice, unsigned mask, unsigned bits, unsigned *now) {
    if (subdevice >= kSubdeviceCount || kSubdevices[subdevice].kind != Kind::Digital) return EINVAL;
    mask &= allLines(kSubdevices[subdevice]);
    state().lines = (state().lines & ~mask) | (bits & mask);
    *now = state().lines;
    return 0;
}

int setDirection(unsigned subdevice, unsigned chanspec, unsigned direction) {
    if (!accepts(subdevice, chanspec) || kSubdevices[subdevice].kind != Kind::Digital)
        return EINVAL;
    if (direction != kDioInput && direction != kDioOutput) return EINVAL;
    state().directions = withLine(state().directions, channelOf(chanspec), direction == kDioOutput);
    return 0;
}

void resetState() {
    state() = initialState();
}

}  // namespace simboard
