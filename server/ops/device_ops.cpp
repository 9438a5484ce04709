// The device operations: opening, analog samples and conversions, digital lines, the board's
// description.
#include "device_ops.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "acquisition.h"
#include "board_comedi.h"
#include "console.h"
#include "describe.h"
#include "device.h"
#include "params.h"
#include "protocol.h"
#include "text.h"

namespace {

const char *const dev = "/dev/comedi";

// The backend and the open device of the device state.
const Board &board() { return *deviceState().board; }
BoardDevice *openDevice() { return deviceState().device; }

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
    replyOrReport(rq, rq.onFailure, boardErrorText(board().lastError()), prefix);
}

// Preconditions: each refuses with the closed-device text and tells whether the operation may
// go on.
bool refuseClosedDevice(Request &rq) {
    refuseNoDevice(rq);
    return false;
}

bool deviceOpen(Request &rq) { return openDevice() != nullptr || refuseClosedDevice(rq); }

bool rangeKnown(Request &rq) {
    return (openDevice() != nullptr && deviceState().rangeType != nullptr) ||
           refuseClosedDevice(rq);
}

// While an acquisition takes the subdevice, a single read gets the acquisition's latest sample of
// the channel, or a refusal that names the acquisition: the board takes no single reads then.
// False after the failure reply.
bool readSample(Request &rq, const Address &a, Sample &data) {
    std::string busy;
    switch (acquisitionSingleRead(deviceState().path.c_str(), a.subdevice, a.channel, a.range, data,
                                  busy)) {
        case SingleRead::Served:
            return true;
        case SingleRead::Busy:
            replyOrReport(rq, rq.onFailure, (std::string(rq.par[1]) + ": " + busy).c_str(),
                          "morva: write");
            return false;
        case SingleRead::Free:
            break;
    }
    if (board().dataRead(openDevice(), a.subdevice, a.channel, a.range, kArefGround, &data) < 0) {
        replyLibraryError(rq, "morva: write");
        return false;
    }
    return true;
}

bool rangeFromGetRange(Request &rq) {
    const DeviceState &s = deviceState();
    return (s.device != nullptr && s.getRangeWasExecuted && s.rangeType != nullptr) ||
           refuseClosedDevice(rq);
}

}  // namespace

// The path takes at most two characters of the device number: 123 opens /dev/comedi12.
void opOpen(Request &rq) {
    if (missingParams(rq, 2, "device")) return;
    char path[20];
    std::snprintf(path, sizeof path, "%s%.2s", dev, rq.par[2]);
    BoardDevice *opened = board().open(path);
    int error = board().lastError();
    deviceReplace(opened);
    deviceState().path = opened != nullptr ? path : "";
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
    if (!readSample(rq, a, data)) return;
    replyNumber(rq, static_cast<int>(data), "morva: write");
}

void opDataWrite(Request &rq) {
    Address a;
    std::uint32_t data = 0;
    if (!deviceOpen(rq) || missingParams(rq, 6, "subdevice/channel/range/data") ||
        !addressParams(rq, a, true) || !intParam(rq, 6, "data", data))
        return;
    if (board().dataWrite(openDevice(), a.subdevice, a.channel, a.range, kArefGround, data) < 0) {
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
    Sample maxdata = board().getMaxdata(openDevice(), a.subdevice, a.channel);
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
    bool ok = board().getRange(openDevice(), a.subdevice, a.channel, a.range, &found);
    deviceKeepRange(ok ? &found : nullptr);
    if (!ok) {
        replyLibraryError(rq, "server: write");
        std::printf("server: error in comedi_get_range\n");
        return;
    }
    char text[kBufferSize];
    std::snprintf(text, sizeof text, "Min:%g, Max: %g", found.min, found.max);
    replyOrReport(rq, rq.onSuccess, text, "server: write");
    deviceState().getRangeWasExecuted = true;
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
    const BoardRange &rangeType = *deviceState().rangeType;
    trace("unit: %d, min: %g, max: %g\n", static_cast<int>(rangeType.unit), rangeType.min,
          rangeType.max);
    double physUnit = boardToPhys(data, rangeType, maxdata);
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
    Sample sampleUnit = boardFromPhys(value, *deviceState().rangeType, maxdata);
    replyNumber(rq, static_cast<int>(sampleUnit), "server: write");
}

void opDioRead(Request &rq) {
    Address a;
    if (!deviceOpen(rq) || missingParams(rq, 4, "subdevice/channel") ||
        !addressParams(rq, a, false))
        return;
    unsigned bit = 0;
    if (board().dioRead(openDevice(), a.subdevice, a.channel, &bit) < 0) {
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
    if (board().dioWrite(openDevice(), a.subdevice, a.channel, value) < 0) {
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
    if (board().dioConfig(openDevice(), a.subdevice, a.channel,
                         direction == 0 ? kDioInput : kDioOutput) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    replyOrReport(rq, rq.onSuccess, "Device configured properly", "morva: write");
}

void opGetNSubdevices(Request &rq) {
    if (!deviceOpen(rq)) return;
    int nsubdev = board().getNSubdevices(openDevice());
    if (nsubdev < 0) {
        replyLibraryError(rq, "server: write");
        return;
    }
    replyNumber(rq, nsubdev, "server: write");
}

// ---- Requests that carry everything they need: no kept range, nothing shared between clients.

namespace {

// A refusal of a stateless request that names what is wrong in its own words.
bool refuseAddress(Request &rq, const char *what) {
    char text[kBufferSize];
    std::snprintf(text, sizeof text, "%s: %s", rq.par[1], what);
    replyOrReport(rq, rq.onFailure, text, "morva: write");
    return false;
}

// The subdevice and channel exist: the library would otherwise answer "Invalid subdevice",
// "Invalid channel" or the driver's "Invalid argument" for the same mistake, depending on the
// call that meets it first.
bool channelExists(Request &rq, const Address &a) {
    char what[160];
    int subdevices = board().getNSubdevices(openDevice());
    if (subdevices >= 0 && a.subdevice >= static_cast<unsigned>(subdevices)) {
        std::snprintf(what, sizeof what, "subdevice %u does not exist (the board has %d)",
                      static_cast<unsigned>(a.subdevice), subdevices);
        return refuseAddress(rq, what);
    }
    int channels = board().getNChannels(openDevice(), a.subdevice);
    if (channels >= 0 && a.channel >= static_cast<unsigned>(channels)) {
        std::snprintf(what, sizeof what, "channel %u does not exist on subdevice %u (%d channels)",
                      static_cast<unsigned>(a.channel), static_cast<unsigned>(a.subdevice),
                      channels);
        return refuseAddress(rq, what);
    }
    return true;
}

// The channel's own range and maximum, looked up for this request alone.
bool channelScale(Request &rq, const Address &a, BoardRange &range, Sample &maxdata) {
    if (!channelExists(rq, a)) return false;
    maxdata = board().getMaxdata(openDevice(), a.subdevice, a.channel);
    if (maxdata == 0) {
        replyLibraryError(rq, "morva: write");
        return false;
    }
    // The library sets no error number for a range past the channel's: say so here.
    if (!board().getRange(openDevice(), a.subdevice, a.channel, a.range, &range)) {
        char what[160];
        std::snprintf(what, sizeof what, "range %u does not exist on subdevice %u channel %u",
                      static_cast<unsigned>(a.range), static_cast<unsigned>(a.subdevice),
                      static_cast<unsigned>(a.channel));
        return refuseAddress(rq, what);
    }
    return true;
}

// A value outside the range would be clamped to its limit by the conversion: refused instead,
// and nothing is written.
bool valueInRange(Request &rq, double value, const Address &a, const BoardRange &range) {
    if (value >= range.min && value <= range.max) return true;
    char number[32], min[32], max[32], what[256];
    roundTripText(value, number, sizeof number);
    roundTripText(range.min, min, sizeof min);
    roundTripText(range.max, max, sizeof max);
    std::snprintf(what, sizeof what,
                  "value %s is outside range %u (%s to %s %s) of subdevice %u channel %u; nothing "
                  "was written",
                  number, static_cast<unsigned>(a.range), min, max, unitName(range.unit),
                  static_cast<unsigned>(a.subdevice), static_cast<unsigned>(a.channel));
    return refuseAddress(rq, what);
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
    if (!channelScale(rq, a, range, maxdata) || !readSample(rq, a, data)) return;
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
    if (!channelScale(rq, a, range, maxdata) || !valueInRange(rq, value, a, range)) return;
    Sample data = boardFromPhys(value, range, maxdata);
    if (board().dataWrite(openDevice(), a.subdevice, a.channel, a.range, kArefGround, data) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    char text[80];
    std::snprintf(text, sizeof text, "Data was written successfully (sample %u)",
                  static_cast<unsigned>(data));
    replyOrReport(rq, rq.onSuccess, text, "morva: write");
}

// One line per subdevice after a first line with their number:
//   subdevices N
//   S TYPE channels C maxdata M ranges MIN:MAX:UNIT,MIN:MAX:UNIT...
// with the maximum and the ranges of channel 0.
void opBoardInfo(Request &rq) {
    if (!deviceOpen(rq)) return;
    BoardDescription d;
    if (!describeBoard(board(), openDevice(), d)) {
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
