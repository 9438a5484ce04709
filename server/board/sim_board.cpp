// The built-in board: one analog input, one analog output wired back to two inputs, eight
// digital lines, and the driver's answers to instructions on them.
#include "sim_board.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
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
    commandCancel(0);
}

}  // namespace simboard

// ---- Timed commands

namespace simboard {
namespace {

constexpr unsigned kCommandSubdevice = 0;  // the analog input

// The command that runs, with what has been read of it.
struct Run {
    bool active = false;
    BoardCommand cmd;
    std::int64_t startNs = 0;
    std::uint64_t periodNs = 1;
    std::uint64_t stopScans = 0;  // 0: until cancelled
    std::uint64_t read = 0;       // samples read so far
    bool overflowed = false;
    std::uint64_t overflowAt = 0;  // samples: the board stopped after this many
};

Run &run() {
    static Run current;
    return current;
}

// A trigger source the board takes: the bits it has are kept; false when that changed it.
bool keepSources(unsigned &src, unsigned supported) {
    unsigned asked = src;
    src &= supported;
    return src != 0 && src == asked;
}

bool setArg(unsigned &arg, unsigned value) {
    if (arg == value) return false;
    arg = value;
    return true;
}

std::uint64_t roundToTick(std::uint64_t ns, unsigned flags) {
    std::uint64_t down = ns / kTimerTickNs * kTimerTickNs;
    switch (flags & kCmdRoundMask) {
        case kCmdRoundDown:
            return down;
        case kCmdRoundUp:
            return down == ns ? ns : down + kTimerTickNs;
        default:
            break;
    }
    return (ns + kTimerTickNs / 2) / kTimerTickNs * kTimerTickNs;
}

// Step 3: arguments within the board's bounds. True when one changed.
bool boundArguments(BoardCommand &cmd) {
    bool changed = setArg(cmd.startArg, 0);
    unsigned channels = cmd.chanlistLen > 0 ? cmd.chanlistLen : 1;
    if (cmd.convertArg < kMinConvertNs) changed |= setArg(cmd.convertArg, kMinConvertNs);
    if (cmd.convertArg > kMaxPeriodNs / channels)
        changed |= setArg(cmd.convertArg, kMaxPeriodNs / channels);
    std::uint64_t shortestScan = std::uint64_t{cmd.convertArg} * channels;
    if (cmd.scanBeginArg < shortestScan)
        changed |= setArg(cmd.scanBeginArg, static_cast<unsigned>(shortestScan));
    if (cmd.scanBeginArg > kMaxPeriodNs) changed |= setArg(cmd.scanBeginArg, kMaxPeriodNs);
    changed |= setArg(cmd.scanEndArg, cmd.chanlistLen);
    if (cmd.stopSrc == kTrigCount && cmd.stopArg < 1) changed |= setArg(cmd.stopArg, 1);
    if (cmd.stopSrc == kTrigNone) changed |= setArg(cmd.stopArg, 0);
    return changed;
}

// Step 4: the periods in whole ticks of the clock, the scan still long enough for its channels.
bool roundTimings(BoardCommand &cmd) {
    unsigned channels = cmd.chanlistLen > 0 ? cmd.chanlistLen : 1;
    auto convert = static_cast<unsigned>(
        std::min<std::uint64_t>(roundToTick(cmd.convertArg, cmd.flags), kMaxPeriodNs / channels));
    if (convert < kMinConvertNs) convert = kMinConvertNs;
    std::uint64_t scan = roundToTick(cmd.scanBeginArg, cmd.flags);
    std::uint64_t shortestScan = std::uint64_t{convert} * channels;
    if (scan < shortestScan) scan = roundToTick(shortestScan, kCmdRoundUp);
    if (scan > kMaxPeriodNs) scan = kMaxPeriodNs;
    bool changed = setArg(cmd.convertArg, convert);
    changed |= setArg(cmd.scanBeginArg, static_cast<unsigned>(scan));
    return changed;
}

// The core's checks of a channel list: each entry names a channel and a range that exist.
bool chanlistValid(const BoardCommand &cmd) {
    const Subdevice &sub = kSubdevices[cmd.subdevice];
    for (unsigned i = 0; i < cmd.chanlistLen; ++i)
        if (channelOf(cmd.chanlist[i]) >= sub.channels ||
            rangeOf(cmd.chanlist[i]) >= sub.rangeCount)
            return false;
    return true;
}

double sineAt(std::uint64_t k, std::uint64_t periodNs) {
    // (k * period) mod 1 s, exactly: k's own remainder keeps the product within 64 bits.
    constexpr std::uint64_t kSecondNs = 1000000000;
    std::uint64_t phaseNs = (k % kSecondNs) * (periodNs % kSecondNs) % kSecondNs;
    return kSineAmplitude * std::sin(2.0 * M_PI * (static_cast<double>(phaseNs) / 1e9));
}

// The samples of a run from sample `from` on, n of them, as 16-bit little-endian words.
void fillSamples(const Run &r, std::uint64_t from, std::size_t n, unsigned char *out) {
    const unsigned channels = r.cmd.chanlistLen;
    Sample steady[kMaxCommandChannels];  // this read's value of every channel but the sine
    for (unsigned i = 0; i < channels; ++i)
        if (channelOf(r.cmd.chanlist[i]) != kSineChannel)
            steady[i] = scanSample(0, r.periodNs, r.cmd.chanlist[i]);
    std::uint64_t scan = from / channels;
    unsigned slot = static_cast<unsigned>(from % channels);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned chanspec = r.cmd.chanlist[slot];
        Sample s = channelOf(chanspec) == kSineChannel ? scanSample(scan, r.periodNs, chanspec)
                                                       : steady[slot];
        out[2 * i] = static_cast<unsigned char>(s & 0xffu);
        out[2 * i + 1] = static_cast<unsigned char>((s >> 8) & 0xffu);
        if (++slot == channels) {
            slot = 0;
            ++scan;
        }
    }
}

}  // namespace

bool runsCommands(unsigned subdevice) {
    return subdevice == kCommandSubdevice;
}

unsigned commandChannels(unsigned subdevice) {
    return runsCommands(subdevice) ? kMaxCommandChannels : 1;
}

int commandTest(BoardCommand &cmd) {
    if (cmd.subdevice >= kSubdeviceCount) return -EINVAL;
    if (!runsCommands(cmd.subdevice)) return -EIO;
    if (cmd.chanlistLen > commandChannels(cmd.subdevice)) return -EINVAL;
    if (cmd.withChanlist && !chanlistValid(cmd)) return -EINVAL;
    bool sourcesKept = keepSources(cmd.startSrc, kTrigNow);
    sourcesKept &= keepSources(cmd.scanBeginSrc, kTrigTimer);
    sourcesKept &= keepSources(cmd.convertSrc, kTrigTimer);
    sourcesKept &= keepSources(cmd.scanEndSrc, kTrigCount);
    sourcesKept &= keepSources(cmd.stopSrc, kTrigCount | kTrigNone);
    if (!sourcesKept) return 1;
    if (cmd.stopSrc != kTrigCount && cmd.stopSrc != kTrigNone) return 2;
    if (boundArguments(cmd)) return 3;
    if (roundTimings(cmd)) return 4;
    return 0;
}

int commandStart(const BoardCommand &cmd, std::int64_t nowNs) {
    if (cmd.subdevice >= kSubdeviceCount) return EINVAL;
    if (!runsCommands(cmd.subdevice)) return EIO;
    if (run().active) return EBUSY;
    if (cmd.chanlistLen < 1 || !cmd.withChanlist) return EINVAL;
    BoardCommand tested = cmd;
    int result = commandTest(tested);
    if (result < 0) return -result;
    if (result != 0) return EAGAIN;
    Run &r = run();
    r = Run{};
    r.active = true;
    r.cmd = cmd;
    r.startNs = nowNs;
    r.periodNs = cmd.scanBeginArg;
    r.stopScans = cmd.stopSrc == kTrigCount ? cmd.stopArg : 0;
    return 0;
}

int commandCancel(unsigned subdevice) {
    if (subdevice >= kSubdeviceCount) return EINVAL;
    if (runsCommands(subdevice)) run().active = false;
    return 0;
}

BoardReadResult commandRead(unsigned subdevice, void *buf, std::size_t bytes, std::int64_t nowNs) {
    if (subdevice >= kSubdeviceCount || !runsCommands(subdevice)) return {-1, EINVAL};
    Run &r = run();
    if (!r.active) return {0, 0};
    const unsigned channels = r.cmd.chanlistLen;
    std::uint64_t scans =
        nowNs < r.startNs ? 0 : static_cast<std::uint64_t>(nowNs - r.startNs) / r.periodNs + 1;
    if (r.stopScans != 0 && scans > r.stopScans) scans = r.stopScans;
    std::uint64_t taken = scans * channels;
    // The board writes into a buffer of its own; what the reader leaves there beyond its size is
    // an overflow, which stops the board.
    if (!r.overflowed && taken - r.read > kBufferSamples) {
        r.overflowed = true;
        r.overflowAt = r.read + kBufferSamples;
    }
    std::uint64_t limit = r.overflowed ? r.overflowAt : taken;
    std::uint64_t available = limit - r.read;
    if (available == 0) {
        if (r.overflowed) {
            r.active = false;
            return {-1, EPIPE};
        }
        if (r.stopScans != 0 && r.read == r.stopScans * channels) {
            r.active = false;
            return {0, 0};
        }
        return {-1, EAGAIN};
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available, bytes / 2));
    if (n == 0) return {-1, EINVAL};
    fillSamples(r, r.read, n, static_cast<unsigned char *>(buf));
    r.read += n;
    return {static_cast<long>(2 * n), 0};
}

bool commandRunning(unsigned subdevice) {
    return runsCommands(subdevice) && run().active;
}

Sample scanSample(std::uint64_t k, std::uint64_t periodNs, unsigned chanspec) {
    unsigned channel = channelOf(chanspec);
    double volts = channel == kSineChannel ? sineAt(k, periodNs) : inputVolts(channel);
    return boardFromPhys(volts, kInputRanges[rangeOf(chanspec)], kAnalogMax);
}

int subdeviceFlags(unsigned subdevice) {
    if (subdevice >= kSubdeviceCount) return -1;
    switch (kSubdevices[subdevice].kind) {
        case Kind::AnalogInput:
            return kSdfReadable | kSdfGround | kSdfCmdRead |
                   (commandRunning(subdevice) ? kSdfBusy | kSdfRunning : 0);
        case Kind::AnalogOutput:
            return kSdfReadable | kSdfWritable | kSdfGround;
        case Kind::Digital:
            break;
    }
    return kSdfReadable | kSdfWritable;
}

}  // namespace simboard
