// Device state and the device operations: opening, analog samples and conversions, digital lines.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "console.h"
#include "executor.h"

namespace {

const char *const dev = "/dev/comedi";

// Device state: lives as long as the server and is shared by every client.
const Board *board = &comediBoard;
BoardDevice *comedi_device = nullptr;
BoardRange rangeCopy{};                 // the last range, copied so that no device owns it
const BoardRange *rangeType = nullptr;  // &rangeCopy, or null when there is none
bool getRangeWasExecuted = false;

// Numbers are read as atoi reads them and kept in the variable's width.
int intParam(const Request &rq, int pos) {
    return static_cast<int>(std::strtol(rq.par[pos], nullptr, 10));
}

unsigned unsignedParam(const Request &rq, int pos) {
    return static_cast<unsigned>(intParam(rq, pos));
}

// A physical value in decimal notation; a text that does not start with a number gives 0, so
// that "nan" or "inf" never reach the conversion.
double realParam(const Request &rq, int pos) {
    const char *text = rq.par[pos];
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') return 0.0;
    double value = std::strtod(text, nullptr);
    return std::isnan(value) ? 0.0 : value;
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
    nullDev(rq.onFailure, rq.sock);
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
    if (!deviceOpen(rq) || missingParams(rq, 5, "subdevice/channel/range")) return;
    Sample data = 0;
    if (board->dataRead(comedi_device, unsignedParam(rq, 3), unsignedParam(rq, 4),
                        unsignedParam(rq, 5), kArefGround, &data) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    replyNumber(rq, static_cast<int>(data), "morva: write");
}

void opDataWrite(Request &rq) {
    if (!deviceOpen(rq) || missingParams(rq, 6, "subdevice/channel/range/data")) return;
    if (board->dataWrite(comedi_device, unsignedParam(rq, 3), unsignedParam(rq, 4),
                         unsignedParam(rq, 5), kArefGround, unsignedParam(rq, 6)) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    replyOrReport(rq, rq.onSuccess, "Data was written successfully", "morva: write");
}

void opGetMaxdata(Request &rq) {
    if (!deviceOpen(rq) || missingParams(rq, 4, "subdevice/channel")) return;
    Sample maxdata = board->getMaxdata(comedi_device, unsignedParam(rq, 3), unsignedParam(rq, 4));
    if (maxdata == 0) {
        replyLibraryError(rq, "server: write");
        std::printf("server: error in comedi_get_maxdata\n");
        return;
    }
    replyNumber(rq, static_cast<int>(maxdata), "server: write");
}

// The range is remembered before it is looked at, so a failure leaves none.
void opGetRange(Request &rq) {
    if (!deviceOpen(rq) || missingParams(rq, 5, "subdevice/channel/range")) return;
    BoardRange found{};
    bool ok = board->getRange(comedi_device, unsignedParam(rq, 3), unsignedParam(rq, 4),
                              unsignedParam(rq, 5), &found);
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

void opToPhys(Request &rq) {
    if (!rangeKnown(rq) || missingParams(rq, 3, "data/maxdata")) return;
    Sample data = unsignedParam(rq, 2);
    Sample maxdata = unsignedParam(rq, 3);
    std::printf("data: %d, maxdata: %d\n", static_cast<int>(data), static_cast<int>(maxdata));
    std::printf("unit: %d, min: %g, max: %g\n", static_cast<int>(rangeType->unit), rangeType->min,
                rangeType->max);
    double physUnit = boardToPhys(data, *rangeType, maxdata);
    std::printf("Valor FISICO \xe9 : %g\n", physUnit);
    if (std::isnan(physUnit)) {
        const char *error = boardErrorText(board->lastError());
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
    if (!rangeFromGetRange(rq) || missingParams(rq, 4, "value/maxdata")) return;
    Sample sampleUnit = boardFromPhys(realParam(rq, 3), *rangeType, unsignedParam(rq, 4));
    replyNumber(rq, static_cast<int>(sampleUnit), "server: write");
}

void opDioRead(Request &rq) {
    if (!deviceOpen(rq) || missingParams(rq, 4, "subdevice/channel")) return;
    unsigned bit = 0;
    if (board->dioRead(comedi_device, unsignedParam(rq, 3), unsignedParam(rq, 4), &bit) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    replyNumber(rq, static_cast<int>(bit), "morva: write");
}

void opDioWrite(Request &rq) {
    if (!deviceOpen(rq) || missingParams(rq, 5, "subdevice/channel/value")) return;
    if (board->dioWrite(comedi_device, unsignedParam(rq, 3), unsignedParam(rq, 4),
                        unsignedParam(rq, 5)) < 0) {
        replyLibraryError(rq, "morva: write");
        return;
    }
    replyOrReport(rq, rq.onSuccess, "Data written successfully", "morva: write");
}

// Direction 0 makes the line an input, 1 an output; any other direction changes nothing.
void opDioConfig(Request &rq) {
    if (!deviceOpen(rq) || missingParams(rq, 5, "subdevice/channel/direction")) return;
    int direction = intParam(rq, 5);
    if ((direction == 0 || direction == 1) &&
        board->dioConfig(comedi_device, unsignedParam(rq, 3), unsignedParam(rq, 4),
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
