// The board backend that hands every call to the real Comedi library, and the library's unit
// conversions and error texts that every backend shares. The only file that includes comedilib.h.
#include <comedilib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "board_comedi.h"
#include "clock.h"

// A BoardDevice here is a comedi_t under another pointer type, so most calls cast the handle and
// return the library's result unchanged. Timed commands need more: libCommand builds a comedi_cmd,
// the library tests it, and takeBack carries the adjusted fields home. libCommandStart also
// prepares the device file, so that libReadAcquired can then fetch samples from it without
// waiting. The assertions compare constants that cross the seam as plain numbers, so a mismatch
// stops the build.
static_assert(kArefGround == AREF_GROUND, "analog reference must be the library's ground");
static_assert(kDioInput == COMEDI_INPUT && kDioOutput == COMEDI_OUTPUT,
              "line directions must be the library's");
static_assert(sizeof(Sample) == sizeof(lsampl_t), "a sample must be the library's lsampl_t");
// The enum counts up from 0, which makes these three 1, 5 and 12. An entry added or dropped before
// one of them shifts its number and fails the build.
static_assert(kSubdAi == int{COMEDI_SUBD_AI} && kSubdDio == int{COMEDI_SUBD_DIO} &&
                  kSubdPwm == int{COMEDI_SUBD_PWM},
              "subdevice types must be the library's");
static_assert(kTrigNone == TRIG_NONE && kTrigNow == TRIG_NOW && kTrigFollow == TRIG_FOLLOW &&
                  kTrigTimer == TRIG_TIMER && kTrigCount == TRIG_COUNT && kTrigInt == TRIG_INT &&
                  kTrigAny == TRIG_ANY,
              "trigger sources must be the library's");
static_assert(kCmdRoundMask == CMDF_ROUND_MASK && kCmdRoundDown == CMDF_ROUND_DOWN &&
                  kCmdRoundUp == CMDF_ROUND_UP && kCmdRoundNearest == CMDF_ROUND_NEAREST,
              "rounding flags must be the library's");
static_assert(kSdfBusy == SDF_BUSY && kSdfCmdRead == SDF_CMD_READ && kSdfReadable == SDF_READABLE &&
                  kSdfWritable == SDF_WRITABLE && kSdfGround == SDF_GROUND &&
                  kSdfRunning == SDF_RUNNING && kSdfLsampl == SDF_LSAMPL,
              "subdevice flags must be the library's");
static_assert(kBoardUnitVolt == UNIT_volt && kBoardUnitMilliAmpere == UNIT_mA && kBoardUnitNone == UNIT_none,
              "units must be the library's");

namespace {

// Undoes the cast made in libOpen, so it is valid only for a handle that this backend opened; the
// simulated board's BoardDevice is a struct of its own.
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
    // A failed lookup leaves out as it was.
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

// Ask straight after the failing call, since a later failure in the library replaces the number.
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

int libGetSubdeviceFlags(BoardDevice *dev, unsigned subdevice) {
    return comedi_get_subdevice_flags(handle(dev), subdevice);
}

// The library's command, its channel list in list (kMaxCommandChannels entries).
comedi_cmd libCommand(const BoardCommand &c, unsigned *list) {
    // Zeroed first, so that without withChanlist the chanlist pointer stays null even when
    // chanlist_len is not 0.
    comedi_cmd l{};
    l.subdev = c.subdevice;
    l.flags = c.flags;
    l.start_src = c.startSrc;
    l.start_arg = c.startArg;
    l.scan_begin_src = c.scanBeginSrc;
    l.scan_begin_arg = c.scanBeginArg;
    l.convert_src = c.convertSrc;
    l.convert_arg = c.convertArg;
    l.scan_end_src = c.scanEndSrc;
    l.scan_end_arg = c.scanEndArg;
    l.stop_src = c.stopSrc;
    l.stop_arg = c.stopArg;
    l.chanlist_len = c.chanlistLen;
    if (c.withChanlist) {
        for (unsigned i = 0; i < c.chanlistLen && i < kMaxCommandChannels; ++i) list[i] = c.chanlist[i];
        // The returned struct only points at the caller's array, which must therefore live as long
        // as the struct is in use.
        l.chanlist = list;
    }
    return l;
}

// What the library changed, back into c; the channel list stays c's.
void takeBack(const comedi_cmd &l, BoardCommand &c) {
    c.subdevice = l.subdev;
    c.flags = l.flags;
    c.startSrc = l.start_src;
    c.startArg = l.start_arg;
    c.scanBeginSrc = l.scan_begin_src;
    c.scanBeginArg = l.scan_begin_arg;
    c.convertSrc = l.convert_src;
    c.convertArg = l.convert_arg;
    c.scanEndSrc = l.scan_end_src;
    c.scanEndArg = l.scan_end_arg;
    c.stopSrc = l.stop_src;
    c.stopArg = l.stop_arg;
    c.chanlistLen = l.chanlist_len;
}

int libCmdGenericTimed(BoardDevice *dev, unsigned subdevice, BoardCommand *cmd,
                       unsigned chanlistLen, unsigned scanPeriodNs) {
    comedi_cmd l{};
    int result = comedi_get_cmd_generic_timed(handle(dev), subdevice, &l, chanlistLen, scanPeriodNs);
    // On failure the caller's command keeps its old contents.
    if (result < 0) return result;
    *cmd = BoardCommand{};
    // The reset left withChanlist false, and only the list's length comes back. A caller that
    // wants channels passed on must fill chanlist and set withChanlist.
    takeBack(l, *cmd);
    return result;
}

int libCommandTest(BoardDevice *dev, BoardCommand *cmd) {
    unsigned list[kMaxCommandChannels];
    comedi_cmd l = libCommand(*cmd, list);
    int result = comedi_command_test(handle(dev), &l);
    // Copied back whatever the result, because the library's test edits the command in place: it
    // drops unsupported trigger sources and adjusts arguments. Testing the adjusted command again
    // can then get further than the first try.
    takeBack(l, *cmd);
    return result;
}

// The device file's reads must be of this subdevice, and must never wait: the server's one
// thread reads it between everything else.
int libCommandStart(BoardDevice *dev, BoardCommand *cmd) {
    comedi_t *it = handle(dev);
    // The read subdevice is switched only when it differs from the command's. This and the
    // non-blocking flag are in place before the command starts, so the first read already depends
    // on both.
    if (comedi_get_read_subdevice(it) != static_cast<int>(cmd->subdevice) &&
        comedi_set_read_subdevice(it, cmd->subdevice) < 0)
        return -1;
    int fd = comedi_fileno(it);
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and
    // O_NONBLOCK is added to them. Nothing here clears it again when the command ends.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
    unsigned list[kMaxCommandChannels];
    comedi_cmd l = libCommand(*cmd, list);
    if (comedi_command(it, &l) < 0) return -1;
    // Taken once comedi_command has succeeded, so it is no earlier than the start itself; a failed
    // start leaves startedNs alone. The other fields of cmd stay as the caller passed them.
    cmd->startedNs = monotonicNs();
    return 0;
}

int libCancel(BoardDevice *dev, unsigned subdevice) {
    return comedi_cancel(handle(dev), subdevice);
}

// The subdevice goes unused because libCommandStart has already tied the file's reads to it. errno
// means something only after a failed read, so any other outcome reports 0.
BoardReadResult libReadAcquired(BoardDevice *dev, unsigned, void *buf, std::size_t bytes) {
    ssize_t n = read(comedi_fileno(handle(dev)), buf, bytes);
    return {static_cast<long>(n), n < 0 ? errno : 0};
}

// The conversions take the library's own range type by pointer. Building it from the caller's copy
// means that they need no open device.
comedi_range libRange(const BoardRange &range) {
    comedi_range r{};
    r.min = range.min;
    r.max = range.max;
    r.unit = range.unit;
    return r;
}

}  // namespace

// The entries are matched to Board's members by position. Several share a signature, such as
// libGetSubdeviceType and libGetNChannels, so swapping those two would still compile.
const Board comediBoard = {libOpen,     libClose,    libGetNSubdevices, libGetMaxdata,
                           libGetRange, libDataRead, libDataWrite,      libDioConfig,
                           libDioRead,  libDioWrite, libLastError,      libGetSubdeviceType,
                           libGetNChannels, libGetNRanges, libGetSubdeviceFlags,
                           libCmdGenericTimed, libCommandTest, libCommandStart, libCancel,
                           libReadAcquired};

const char *boardErrorText(int errnum) {
    return comedi_strerror(errnum);
}

// The mapping is linear: with a range of 0 to 10 and a maxdata of 4, sample 1 gives 2.5. Under the
// library's default out-of-range setting, samples 0 and maxdata give NaN, as the input may lie
// beyond the range.
double boardToPhys(Sample data, const BoardRange &range, Sample maxdata) {
    comedi_range r = libRange(range);
    return comedi_to_phys(data, &r, maxdata);
}

// The reverse mapping: 2.5 in a range of 0 to 10 with a maxdata of 4 gives sample 1.
Sample boardFromPhys(double value, const BoardRange &range, Sample maxdata) {
    comedi_range r = libRange(range);
    return comedi_from_phys(value, &r, maxdata);
}
