// The board backend that hands every call to the real Comedi library, and the library's unit
// conversions and error texts that every backend shares. The only file that includes comedilib.h.
#include <comedilib.h>

#include "board_comedi.h"

static_assert(kArefGround == AREF_GROUND, "analog reference must be the library's ground");
static_assert(kDioInput == COMEDI_INPUT && kDioOutput == COMEDI_OUTPUT,
              "line directions must be the library's");
static_assert(sizeof(Sample) == sizeof(lsampl_t), "a sample must be the library's lsampl_t");
static_assert(kSubdAi == int{COMEDI_SUBD_AI} && kSubdDio == int{COMEDI_SUBD_DIO} &&
                  kSubdPwm == int{COMEDI_SUBD_PWM},
              "subdevice types must be the library's");
static_assert(kBoardUnitVolt == UNIT_volt && kBoardUnitMilliAmpere == UNIT_mA && kBoardUnitNone == UNIT_none,
              "units must be the library's");

namespace {

comedi_t *handle(BoardDevice *dev) {
    return reinterpret_cast<comedi_t *>(dev);
}

BoardDevice *libOpen(const char *path) {
    return reinterpret_cast<BoardDevice *>(comedi_open(path));
}

int libClose(BoardDevice *dev) {
    return comedi_close(handle(dev));
}

int libGetNSubdevices(BoardDevice *dev) {
    return comedi_get_n_subdevices(handle(dev));
}

Sample libGetMaxdata(BoardDevice *dev, unsigned subdevice, unsigned channel) {
    return comedi_get_maxdata(handle(dev), subdevice, channel);
}

// The library's range belongs to the open device; the caller gets a copy of its own.
bool libGetRange(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned range,
                 BoardRange *out) {
    const comedi_range *found = comedi_get_range(handle(dev), subdevice, channel, range);
    if (found == nullptr) return false;
    *out = BoardRange{found->min, found->max, found->unit};
    return true;
}

int libDataRead(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned range,
                unsigned aref, Sample *data) {
    return comedi_data_read(handle(dev), subdevice, channel, range, aref, data);
}

int libDataWrite(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned range,
                 unsigned aref, Sample data) {
    return comedi_data_write(handle(dev), subdevice, channel, range, aref, data);
}

int libDioConfig(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned direction) {
    return comedi_dio_config(handle(dev), subdevice, channel, direction);
}

int libDioRead(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned *bit) {
    return comedi_dio_read(handle(dev), subdevice, channel, bit);
}

int libDioWrite(BoardDevice *dev, unsigned subdevice, unsigned channel, unsigned bit) {
    return comedi_dio_write(handle(dev), subdevice, channel, bit);
}

int libLastError() {
    return comedi_errno();
}

int libGetSubdeviceType(BoardDevice *dev, unsigned subdevice) {
    return comedi_get_subdevice_type(handle(dev), subdevice);
}

int libGetNChannels(BoardDevice *dev, unsigned subdevice) {
    return comedi_get_n_channels(handle(dev), subdevice);
}

int libGetNRanges(BoardDevice *dev, unsigned subdevice, unsigned channel) {
    return comedi_get_n_ranges(handle(dev), subdevice, channel);
}

comedi_range libRange(const BoardRange &range) {
    comedi_range r{};
    r.min = range.min;
    r.max = range.max;
    r.unit = range.unit;
    return r;
}

}  // namespace

const Board comediBoard = {libOpen,     libClose,    libGetNSubdevices, libGetMaxdata,
                           libGetRange, libDataRead, libDataWrite,      libDioConfig,
                           libDioRead,  libDioWrite, libLastError,      libGetSubdeviceType,
                           libGetNChannels, libGetNRanges};

const char *boardErrorText(int errnum) {
    return comedi_strerror(errnum);
}

double boardToPhys(Sample data, const BoardRange &range, Sample maxdata) {
    comedi_range r = libRange(range);
    return comedi_to_phys(data, &r, maxdata);
}

Sample boardFromPhys(double value, const BoardRange &range, Sample maxdata) {
    comedi_range r = libRange(range);
    return comedi_from_phys(value, &r, maxdata);
}
