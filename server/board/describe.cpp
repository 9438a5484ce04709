// What a board is made of, as the board description request and the HTTP port show it.
#include "describe.h"

namespace {

// Walks the subdevices of an open device through the backend's table and turns the type and unit
// codes into words. describeBoard asks for each type and channel count, then describeRanges adds
// the ranges. The words are string literals, so descriptions can be copied freely and outlive the
// device.
const char *typeName(int type) {
    static const char *const names[] = {"unused", "ai",     "ao",     "di",    "do",
                                        "dio",    "counter", "timer", "memory", "calib",
                                        "proc",   "serial", "pwm"};
    return type >= 0 && type < static_cast<int>(sizeof names / sizeof names[0]) ? names[type]
                                                                                 : "other";
}

// Channel 0's ranges, up to the first the backend cannot give.
void describeRanges(const Board &board, BoardDevice *device, unsigned sub, int ranges,
                    SubdeviceDescription &d) {
    // A negative count from a failed getNRanges runs no rounds and leaves the list empty.
    for (int r = 0; r < ranges; ++r) {
        BoardRange range{};
        if (!board.getRange(device, sub, 0, static_cast<unsigned>(r), &range)) break;
        d.ranges.push_back({range.min, range.max, unitName(range.unit)});
    }
}

}  // namespace

const char *unitName(unsigned unit) {
    return unit == kBoardUnitVolt ? "V" : unit == kBoardUnitMilliAmpere ? "mA" : "none";
}

bool describeBoard(const Board &board, BoardDevice *device, BoardDescription &out) {
    out.subdevices.clear();
    int count = board.getNSubdevices(device);
    // From here on, a failure can leave out holding the subdevices described so far.
    if (count < 0) return false;
    for (int s = 0; s < count; ++s) {
        auto sub = static_cast<unsigned>(s);
        SubdeviceDescription d;
        int type = board.getSubdeviceType(device, sub);
        int channels = type == kSubdUnused ? 0 : board.getNChannels(device, sub);
        if (type < 0 || channels < 0) return false;
        d.type = typeName(type);
        d.channels = static_cast<unsigned>(channels);
        d.maxdata = channels > 0 ? board.getMaxdata(device, sub, 0) : 0;
        // Without channels there is no channel 0 to ask about.
        describeRanges(board, device, sub, channels > 0 ? board.getNRanges(device, sub, 0) : 0, d);
        out.subdevices.push_back(d);
    }
    return true;
}
