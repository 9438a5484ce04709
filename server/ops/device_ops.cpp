// Device state and the device operations: opening, analog samples and conversions, digital lines.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board.h"
#include "console.h"
#include "executor.h"
#include "params.h"
#include "view.h"

namespace {

const char *const dev = "/dev/comedi";

// Device state: lives as long as the server and is shared by every client.
const Board *board = &comediBoard;
BoardDevice *comedi_device = nullptr;
BoardRange rangeCopy{};                 // the last range, copied so that no device owns it
const BoardRange *rangeType = nullptr;  // &rangeCopy, or null when there is none
bool getRangeWasExecuted = false;

// Subdevice, channel and range at positions 3, 4 and 5 (the last only when withRange).
struct Address {
    std::uint32_t subdevice = 0, channel = 0, range = 0;
};

bool addressParams(Request &rq, Address &a, bool withRange) {
    return intParam(rq, 3, "subdevice", a.subdevice) && intParam(rq, 4, "channel", a.channel) &&
           (!withRange || intParam(rq, 5, "range", a.range));
}

void replyOrReport(Request &rq, const char *status, const char *text, const char *prefix) {
    if (reply(rq, status, text) < 0) reportError(prefix);
}

void replyNumber(Request &rq, int value, const char *prefix) {
    char text[kBufferSize];
    std::snprintf(text, sizeof text, "%d", value);
    replyOrReport(rq, rq.onSuccess, text, prefix);
}

void replyLibraryError(Request &rq, const char *prefix) {
    replyOrReport(rq, rq.onFailure, boardErrorText(board->lastError()), prefix);
}

// Preconditions: each refuses through nullDev and tells whether the operation may go on.
bool refuse(Request &rq) {
    refuseNoDevice(rq);
    return false;
}

bool deviceOpen(Request &rq) {
    return comedi_device != nullptr || refuse(rq);
}

bool rangeKnown(Request &rq) {
    return (comedi_device != nullptr && rangeType != nullptr) || refuse(rq);
}

bool rangeFromGetRange(Request &rq) {
    return (comedi_device != nullptr && getRangeWasExecuted && rangeType != nullptr) || refuse(rq);
}

// A new open replaces the device: the handle it replaces is closed; the range stays a copy.
void replaceDevice(BoardDevice *opened) {
    if (comedi_device != nullptr) board->close(comedi_device);
    comedi_device = opened;
}

void rememberRange(const BoardRange *range) {
    if (range == nullptr) {
        rangeType = nullptr;
        return;
    }
    rangeCopy = *range;
    rangeType = &rangeCopy;
}

}  // namespace

void boardInit(bool simulate) {
    board = simulate ? &simulatedBoard : &comediBoard;
}

// The path takes at most two characters of the device number: 123 opens /dev/comedi12.
void opOpen(Request &rq) {
    if (missingParams(rq, 2, "device")) return;
    std::snprintf(rq.arg, sizeof rq.arg, "%s%.2s", dev, rq.par[2]);
    BoardDevice *opened = board->open(rq.arg);
    int error = board->lastError();
    replaceDevice(opened);
    if (opened == nullptr) {
        reply(rq, rq.onFailure, boardErrorText(error));
        return;
    }
    replyOrReport(rq, rq.onSuccess, "Comedi input opened successfully", "server:write");
}

void opDataRead(Request &rq) {
    Address a;
    if (!deviceOpen(rq) || missingParams(rq, 5, "subdevice/channel/range") ||
        !addressParams(rq, a, true))
        return;
    Sample data = 0;
    if (board->dataRead(comedi_device, a.subdevice, a.channel, a.range, kArefGround, &data) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    replyNumber(rq, static_cast<int>(data), "morva: write");
}

void opDataWrite(Request &rq) {
    Address a;
    std::uint32_t data = 0;
    if (!deviceOpen(rq) || missingParams(rq, 6, "subdevice/channel/range/data") ||
        !addressParams(rq, a, true) || !intParam(rq, 6, "data", data))
        return;
    if (board->dataWrite(comedi_device, a.subdevice, a.channel, a.range, kArefGround, data) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    replyOrReport(rq, rq.onSuccess, "Data was written successfully", "morva: write");
}

void opGetMaxdata(Request &rq) {
    Address a;
    if (!deviceOpen(rq) || missingParams(rq, 4, "subdevice/channel") ||
        !addressParams(rq, a, false))
        return;
    Sample maxdata = board->getMaxdata(comedi_device, a.subdevice, a.channel);
    if (maxdata == 0) {
        replyLibraryError(rq, "server: write");
        std::printf("server: error in comedi_get_maxdata\n");
        return;
    }
    replyNumber(rq, static_cast<int>(maxdata), "server: write");
}

// The range is remembered before it is looked at, so a failure leaves none.
void opGetRange(Request &rq) {
    Address a;
    if (!deviceOpen(rq) || missingParams(rq, 5, "subdevice/channel/range") ||
        !addressParams(rq, a, true))
        return;
    BoardRange found{};
    bool ok = board->getRange(comedi_device, a.subdevice, a.channel, a.range, &found);
    rememberRange(ok ? &found : nullptr);
    if (!ok) {
        replyLibraryError(rq, "server: write");
        std::printf("server: error in comedi_get_range\n");
        return;
    }
    char text[kBufferSize];
    std::snprintf(text, sizeof text, "Min:%g, Max: %g", found.min, found.max);
    replyOrReport(rq, rq.onSuccess, text, "server: write");
    getRangeWasExecuted = true;
}

// The library gives no error number when a conversion has no value (a sample on the rails, a
// maximum of 0): the reply says which it is instead of an unrelated earlier error's text.
void noPhysicalValue(Sample data, Sample maxdata, char *text, size_t size) {
    if (maxdata == 0)
        std::snprintf(text, size, "comedi_to_phys: maxdata 0 gives no physical value");
    else
        std::snprintf(text, size,
                      "comedi_to_phys: sample %d is at or beyond the range limit (0 or maxdata %d)",
                      static_cast<int>(data), static_cast<int>(maxdata));
}

void opToPhys(Request &rq) {
    std::uint32_t data = 0, maxdata = 0;
    if (!rangeKnown(rq) || missingParams(rq, 3, "data/maxdata") ||
        !intParam(rq, 2, "data", data) || !intParam(rq, 3, "maxdata", maxdata))
        return;
    trace("data: %d, maxdata: %d\n", static_cast<int>(data), static_cast<int>(maxdata));
    trace("unit: %d, min: %g, max: %g\n", static_cast<int>(rangeType->unit), rangeType->min,
          rangeType->max);
    double physUnit = boardToPhys(data, *rangeType, maxdata);
    trace("Valor FISICO \xe9 : %g\n", physUnit);
    if (std::isnan(physUnit)) {
        char error[160];
        noPhysicalValue(data, maxdata, error, sizeof error);
        std::printf("Msg de erro do to_phys %s\n", error);
        replyOrReport(rq, rq.onFailure, error, "server: write");
        std::printf("server: error in comedi_to_phys\n");
        return;
    }
    char text[kBufferSize];
    std::snprintf(text, sizeof text, "%g", physUnit);
    replyOrReport(rq, rq.onSuccess, text, "server: write");
}

void opFromPhys(Request &rq) {
    double value = 0;
    std::uint32_t maxdata = 0;
    if (!rangeFromGetRange(rq) || missingParams(rq, 4, "value/maxdata") ||
        !realParam(rq, 3, "value", value) || !intParam(rq, 4, "maxdata", maxdata))
        return;
    Sample sampleUnit = boardFromPhys(value, *rangeType, maxdata);
    replyNumber(rq, static_cast<int>(sampleUnit), "server: write");
}

void opDioRead(Request &rq) {
    Address a;
    if (!deviceOpen(rq) || missingParams(rq, 4, "subdevice/channel") ||
        !addressParams(rq, a, false))
        return;
    unsigned bit = 0;
    if (board->dioRead(comedi_device, a.subdevice, a.channel, &bit) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    replyNumber(rq, static_cast<int>(bit), "morva: write");
}

void opDioWrite(Request &rq) {
    Address a;
    std::uint32_t value = 0;
    if (!deviceOpen(rq) || missingParams(rq, 5, "subdevice/channel/value") ||
        !addressParams(rq, a, false) || !intParam(rq, 5, "value", value))
        return;
    if (board->dioWrite(comedi_device, a.subdevice, a.channel, value) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    replyOrReport(rq, rq.onSuccess, "Data written successfully", "morva: write");
}

// Direction 0 makes the line an input, 1 an output; any other direction is refused.
void opDioConfig(Request &rq) {
    Address a;
    std::uint32_t direction = 0;
    if (!deviceOpen(rq) || missingParams(rq, 5, "subdevice/channel/direction") ||
        !addressParams(rq, a, false) || !intParam(rq, 5, "direction", direction))
        return;
    if (direction != 0 && direction != 1) {
        char token[160], text[300];
        std::snprintf(text, sizeof text,
                      "comedi_dio_config: direction '%s' is not 0 (input) or 1 (output)",
                      quotedToken(rq.par[5], token, sizeof token));
        reply(rq, rq.onFailure, text);
        return;
    }
    if (board->dioConfig(comedi_device, a.subdevice, a.channel,
                         direction == 0 ? kDioInput : kDioOutput) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    replyOrReport(rq, rq.onSuccess, "Device configured properly", "morva: write");
}

void opGetNSubdevices(Request &rq) {
    if (!deviceOpen(rq)) return;
    int nsubdev = board->getNSubdevices(comedi_device);
    if (nsubdev < 0) {
        replyLibraryError(rq, "server: write");
        return;
    }
    replyNumber(rq, nsubdev, "server: write");
}

// "%.*g" with the fewest digits, 6 at least, that read back as the same value. The shortest
// decimal that reads back has as many digits as the nearest decimal of that length, so its length
// gives the precision at once.
void roundTripText(double value, char *text, std::size_t size) {
    char shortest[32];
    auto done = std::to_chars(shortest, shortest + sizeof shortest, value,
                              std::chars_format::scientific);
    int digits = 0;
    for (const char *p = shortest; p < done.ptr && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') ++digits;
    std::snprintf(text, size, "%.*g", std::max(digits, 6), value);
}

// ---- Requests that carry everything they need: no kept range, nothing shared between clients.

namespace {

// The channel's own range and maximum, looked up for this request alone.
bool channelScale(Request &rq, const Address &a, BoardRange &range, Sample &maxdata) {
    maxdata = board->getMaxdata(comedi_device, a.subdevice, a.channel);
    if (maxdata == 0) {
        replyLibraryError(rq, "morva: write");
        return false;
    }
    // The library sets no error number for a range past the channel's: say so here.
    if (!board->getRange(comedi_device, a.subdevice, a.channel, a.range, &range)) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: range %u does not exist on subdevice %u channel %u",
                      rq.par[1], static_cast<unsigned>(a.range), static_cast<unsigned>(a.subdevice),
                      static_cast<unsigned>(a.channel));
        replyOrReport(rq, rq.onFailure, text, "morva: write");
        return false;
    }
    return true;
}

const char *typeName(int type) {
    static const char *const names[] = {"unused", "ai",     "ao",     "di",    "do",
                                        "dio",    "counter", "timer", "memory", "calib",
                                        "proc",   "serial", "pwm"};
    return type >= 0 && type < static_cast<int>(sizeof names / sizeof names[0]) ? names[type]
                                                                                 : "other";
}

const char *unitName(unsigned unit) {
    return unit == kBoardUnitVolt ? "V" : unit == kBoardUnitMilliAmpere ? "mA" : "none";
}

}  // namespace

// The sample in the channel's own units; a sample on the rails, which has no converted value,
// is answered with the limit of the range it sits on.
void opDataReadPhys(Request &rq) {
    Address a;
    if (!deviceOpen(rq) || missingParams(rq, 5, "subdevice/channel/range") ||
        !addressParams(rq, a, true))
        return;
    BoardRange range{};
    Sample maxdata = 0, data = 0;
    if (!channelScale(rq, a, range, maxdata)) return;
    if (board->dataRead(comedi_device, a.subdevice, a.channel, a.range, kArefGround, &data) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    double value = boardToPhys(data, range, maxdata);
    if (std::isnan(value)) value = data == 0 ? range.min : range.max;
    char text[64];
    roundTripText(value, text, sizeof text);
    replyOrReport(rq, rq.onSuccess, text, "morva: write");
}

void opDataWritePhys(Request &rq) {
    Address a;
    double value = 0;
    if (!deviceOpen(rq) || missingParams(rq, 6, "subdevice/channel/range/value") ||
        !addressParams(rq, a, true) || !realParam(rq, 6, "value", value))
        return;
    BoardRange range{};
    Sample maxdata = 0;
    if (!channelScale(rq, a, range, maxdata)) return;
    Sample data = boardFromPhys(value, range, maxdata);
    if (board->dataWrite(comedi_device, a.subdevice, a.channel, a.range, kArefGround, data) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    char text[80];
    std::snprintf(text, sizeof text, "Data was written successfully (sample %u)",
                  static_cast<unsigned>(data));
    replyOrReport(rq, rq.onSuccess, text, "morva: write");
}

// What the board description holds for one device, or false with the library's error.
bool describe(BoardDevice *device, BoardDescription &out) {
    out.subdevices.clear();
    int count = board->getNSubdevices(device);
    if (count < 0) return false;
    for (int s = 0; s < count; ++s) {
        auto sub = static_cast<unsigned>(s);
        SubdeviceDescription d;
        int type = board->getSubdeviceType(device, sub);
        int channels = type == kSubdUnused ? 0 : board->getNChannels(device, sub);
        if (type < 0 || channels < 0) return false;
        d.type = typeName(type);
        d.channels = static_cast<unsigned>(channels);
        d.maxdata = channels > 0 ? board->getMaxdata(device, sub, 0) : 0;
        int ranges = channels > 0 ? board->getNRanges(device, sub, 0) : 0;
        for (int r = 0; r < ranges; ++r) {
            BoardRange range{};
            if (!board->getRange(device, sub, 0, static_cast<unsigned>(r), &range)) break;
            d.ranges.push_back({range.min, range.max, unitName(range.unit)});
        }
        out.subdevices.push_back(d);
    }
    return true;
}

// One line per subdevice after a first line with their number:
//   subdevices N
//   S TYPE channels C maxdata M ranges MIN:MAX:UNIT,MIN:MAX:UNIT...
// with the maximum and the ranges of channel 0.
void opBoardInfo(Request &rq) {
    if (!deviceOpen(rq)) return;
    BoardDescription d;
    if (!describe(comedi_device, d)) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    std::string text = "subdevices " + std::to_string(d.subdevices.size());
    for (std::size_t s = 0; s < d.subdevices.size(); ++s) {
        const SubdeviceDescription &sub = d.subdevices[s];
        text += "\n" + std::to_string(s) + " " + sub.type + " channels " +
                std::to_string(sub.channels) + " maxdata " + std::to_string(sub.maxdata) + " ranges ";
        for (std::size_t r = 0; r < sub.ranges.size(); ++r) {
            char min[32], max[32];
            roundTripText(sub.ranges[r].min, min, sizeof min);
            roundTripText(sub.ranges[r].max, max, sizeof max);
            text += std::string(r > 0 ? "," : "") + min + ":" + max + ":" + sub.ranges[r].unit;
        }
    }
    replyOrReport(rq, rq.onSuccess, text.c_str(), "morva: write");
}

// ---- The HTTP port's view of the board: a handle of its own on device 0, so that what the
// protocol's clients opened, kept and set is never touched.

namespace {

BoardDevice *viewDevice = nullptr;

BoardDevice *viewer(std::string &error) {
    if (viewDevice == nullptr) viewDevice = board->open("/dev/comedi0");
    if (viewDevice == nullptr) error = boardErrorText(board->lastError());
    return viewDevice;
}

}  // namespace

bool viewDescribe(BoardDescription &out, std::string &error) {
    BoardDevice *device = viewer(error);
    if (device == nullptr) return false;
    if (describe(device, out)) return true;
    error = boardErrorText(board->lastError());
    return false;
}

bool viewReadVolts(unsigned subdevice, unsigned channel, unsigned range, double &volts,
                   std::string &error) {
    BoardDevice *device = viewer(error);
    if (device == nullptr) return false;
    BoardRange r{};
    Sample maxdata = board->getMaxdata(device, subdevice, channel);
    Sample data = 0;
    if (maxdata == 0) {
        error = boardErrorText(board->lastError());
        return false;
    }
    if (!board->getRange(device, subdevice, channel, range, &r)) {
        error = "range " + std::to_string(range) + " does not exist on subdevice " +
                std::to_string(subdevice) + " channel " + std::to_string(channel);
        return false;
    }
    if (board->dataRead(device, subdevice, channel, range, kArefGround, &data) < 0) {
        error = boardErrorText(board->lastError());
        return false;
    }
    volts = boardToPhys(data, r, maxdata);
    if (std::isnan(volts)) volts = data == 0 ? r.min : r.max;
    return true;
}

void viewClose() {
    if (viewDevice != nullptr) board->close(viewDevice);
    viewDevice = nullptr;
}

bool deviceIsOpen() { return comedi_device != nullptr; }
