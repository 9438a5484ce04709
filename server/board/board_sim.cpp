// The backend of --simulate: the Comedi library's own checks in front of the built-in board's
// driver (sim_board.h), so that it fails the way the library and a kernel driver fail and
// clients see no difference but the values.
#include <comedi_errno.h>

#include <cerrno>
#include <cstring>

#include "board_sim.h"
#include "clock.h"
#include "sim_board.h"

// A handle of the simulated board; the board itself outlives every handle. A command belongs to
// the handle that started it and ends when that handle is closed, as with a device file.
struct BoardDevice {
    bool open;
    bool commanding = false;
};

namespace {

using simboard::kDevicePath;
using simboard::Kind;

int lastErrno = 0;

bool fail(int errnum) {
    lastErrno = errnum;
    return false;
}

// The library's checks of its own, made before anything reaches the driver.
bool validSubdevice(unsigned subdevice) {
    return subdevice < simboard::subdeviceCount() || fail(EINVAL_SUBD);
}

bool validChannel(unsigned subdevice, unsigned channel) {
    if (!validSubdevice(subdevice)) return false;
    return channel < simboard::subdevice(subdevice).channels || fail(EINVAL_CHAN);
}

bool isDigital(unsigned subdevice) {
    return simboard::subdevice(subdevice).kind == Kind::Digital || fail(EINVAL_SUBD);
}

// One instruction's outcome from the driver: 1 done, or -1 with its error number kept.
int driverResult(int errnum) {
    if (errnum == 0) return 1;
    fail(errnum);
    return -1;
}

BoardDevice *simOpen(const char *path) {
    if (std::strcmp(path, kDevicePath) != 0) {
        fail(ENOENT);
        return nullptr;
    }
    return new BoardDevice{true};
}

int simClose(BoardDevice *dev) {
    if (dev->commanding) simboard::commandCancel(0);
    delete dev;
    return 0;
}

int simGetNSubdevices(BoardDevice *) {
    return static_cast<int>(simboard::subdeviceCount());
}

Sample simGetMaxdata(BoardDevice *, unsigned subdevice, unsigned channel) {
    if (!validChannel(subdevice, channel)) return 0;
    return simboard::subdevice(subdevice).maxdata;
}

// A range index past the channel's ranges fails without an error number, as in the library.
bool simGetRange(BoardDevice *, unsigned subdevice, unsigned channel, unsigned range,
                 BoardRange *out) {
    if (!validChannel(subdevice, channel)) return false;
    const simboard::Subdevice &sub = simboard::subdevice(subdevice);
    if (range >= sub.rangeCount) return false;
    *out = sub.ranges[range];
    return true;
}

int simDataRead(BoardDevice *, unsigned subdevice, unsigned channel, unsigned range, unsigned aref,
                Sample *data) {
    if (!validSubdevice(subdevice)) return -1;
    return driverResult(
        simboard::readSample(subdevice, simboard::pack(channel, range, aref), data));
}

int simDataWrite(BoardDevice *, unsigned subdevice, unsigned channel, unsigned range, unsigned aref,
                 Sample data) {
    if (!validChannel(subdevice, channel)) return -1;
    return driverResult(
        simboard::writeSample(subdevice, simboard::pack(channel, range, aref), data));
}

int simDioConfig(BoardDevice *, unsigned subdevice, unsigned channel, unsigned direction) {
    if (!validChannel(subdevice, channel) || !isDigital(subdevice)) return -1;
    return driverResult(
        simboard::setDirection(subdevice, simboard::pack(channel, 0, 0), direction));
}

int simDioRead(BoardDevice *, unsigned subdevice, unsigned channel, unsigned *bit) {
    if (!validChannel(subdevice, channel) || !isDigital(subdevice)) return -1;
    unsigned lines = 0;
    int result = driverResult(simboard::updateLines(subdevice, 0, 0, &lines));
    *bit = (lines >> channel) & 1u;
    return result;
}

int simDioWrite(BoardDevice *, unsigned subdevice, unsigned channel, unsigned bit) {
    if (!validChannel(subdevice, channel) || !isDigital(subdevice)) return -1;
    return driverResult(simboard::writeSample(subdevice, simboard::pack(channel, 0, 0), bit));
}

int simLastError() {
    return lastErrno;
}

int simGetSubdeviceType(BoardDevice *, unsigned subdevice) {
    if (!validSubdevice(subdevice)) return -1;
    switch (simboard::subdevice(subdevice).kind) {
        case Kind::AnalogInput: return kSubdAi;
        case Kind::AnalogOutput: return kSubdAo;
        case Kind::Digital: break;
    }
    return kSubdDio;
}

int simGetNChannels(BoardDevice *, unsigned subdevice) {
    if (!validSubdevice(subdevice)) return -1;
    return static_cast<int>(simboard::subdevice(subdevice).channels);
}

int simGetNRanges(BoardDevice *, unsigned subdevice, unsigned channel) {
    if (!validChannel(subdevice, channel)) return -1;
    return static_cast<int>(simboard::subdevice(subdevice).rangeCount);
}

int simGetSubdeviceFlags(BoardDevice *, unsigned subdevice) {
    if (!validSubdevice(subdevice)) return -1;
    return simboard::subdeviceFlags(subdevice);
}

// The library's test, through the board's own.
int simCommandTest(BoardDevice *, BoardCommand *cmd) {
    if (!validSubdevice(cmd->subdevice)) return -1;
    int result = simboard::commandTest(*cmd);
    if (result < 0) {
        fail(-result);
        return -1;
    }
    return result;
}

// What the library makes of a subdevice's sources: a command that starts at once and takes a
// scan on every tick of the scan clock, its channels each on the convert clock.
int simCmdGenericTimed(BoardDevice *dev, unsigned subdevice, BoardCommand *cmd,
                       unsigned chanlistLen, unsigned scanPeriodNs) {
    if (!validSubdevice(subdevice)) return -1;
    BoardCommand mask;
    mask.subdevice = subdevice;
    mask.startSrc = mask.scanBeginSrc = mask.convertSrc = mask.scanEndSrc = mask.stopSrc =
        kTrigAny;
    if (simCommandTest(dev, &mask) < 0) return -1;
    if (chanlistLen < 1 || !(mask.startSrc & kTrigNow) || !(mask.scanBeginSrc & kTrigTimer) ||
        !(mask.convertSrc & kTrigTimer) || !(mask.stopSrc & kTrigCount)) {
        fail(EIO);
        return -1;
    }
    BoardCommand timed;
    timed.subdevice = subdevice;
    timed.startSrc = kTrigNow;
    timed.scanBeginSrc = kTrigTimer;
    timed.scanBeginArg = scanPeriodNs;
    timed.convertSrc = kTrigTimer;
    timed.convertArg = (scanPeriodNs + chanlistLen / 2) / chanlistLen;
    timed.scanEndSrc = kTrigCount;
    timed.scanEndArg = chanlistLen;
    timed.stopSrc = kTrigCount;
    timed.stopArg = 2;
    timed.chanlistLen = chanlistLen;
    int result = simCommandTest(dev, &timed);
    if (result == 3) result = simCommandTest(dev, &timed);
    if (result != 0 && result != 4) {
        if (result > 0) fail(EIO);
        return -1;
    }
    *cmd = timed;
    return 0;
}

int simCommand(BoardDevice *dev, BoardCommand *cmd) {
    if (!validSubdevice(cmd->subdevice)) return -1;
    std::int64_t now = monotonicNs();
    int err = simboard::commandStart(*cmd, now);
    if (err != 0) {
        fail(err);
        return -1;
    }
    cmd->startedNs = now;
    dev->commanding = true;
    return 0;
}

int simCancel(BoardDevice *dev, unsigned subdevice) {
    if (!validSubdevice(subdevice)) return -1;
    simboard::commandCancel(subdevice);
    dev->commanding = false;
    return 0;
}

BoardReadResult simReadAcquired(BoardDevice *, unsigned subdevice, void *buf, std::size_t bytes) {
    return simboard::commandRead(subdevice, buf, bytes, monotonicNs());
}

}  // namespace

const Board simulatedBoard = {simOpen,     simClose,    simGetNSubdevices, simGetMaxdata,
                              simGetRange, simDataRead, simDataWrite,      simDioConfig,
                              simDioRead,  simDioWrite, simLastError,      simGetSubdeviceType,
                              simGetNChannels, simGetNRanges, simGetSubdeviceFlags,
                              simCmdGenericTimed, simCommandTest, simCommand, simCancel,
                              simReadAcquired};
