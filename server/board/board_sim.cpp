// The backend of --simulate: the Comedi library's own checks in front of the built-in board's
// driver (sim_board.h), so that it fails the way the library and a kernel driver fail and
// clients see no difference but the values.
#include <comedi_errno.h>

#include <cerrno>
#include <cstring>

#include "board_sim.h"
#include "sim_board.h"

// A handle of the simulated board; the board itself outlives every handle.
struct BoardDevice {
    bool open;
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

}  // namespace

const Board simulatedBoard = {simOpen,     simClose,    simGetNSubdevices, simGetMaxdata,
                              simGetRange, simDataRead, simDataWrite,      simDioConfig,
                              simDioRead,  simDioWrite, simLastError,      simGetSubdeviceType,
                              simGetNChannels, simGetNRanges};
