// The HTTP port's view of the board: a handle of its own on device 0, so that what the protocol's
// clients opened, kept and set is never touched.
#include "view.h"

#include <cmath>

#include "acquisition.h"
#include "board_comedi.h"
#include "device.h"

namespace {

constexpr const char *kViewPath = "/dev/comedi0";
BoardDevice *viewDevice = nullptr;

const Board &board() {
    return *deviceState().board;
}

BoardDevice *viewer(std::string &error) {
    if (viewDevice == nullptr) viewDevice = board().open(kViewPath);
    if (viewDevice == nullptr) error = boardErrorText(board().lastError());
    return viewDevice;
}

bool readFailed(std::string &error) {
    error = boardErrorText(board().lastError());
    return false;
}

}  // namespace

bool viewDescribe(BoardDescription &out, std::string &error) {
    BoardDevice *device = viewer(error);
    if (device == nullptr) return false;
    return describeBoard(board(), device, out) || readFailed(error);
}

bool viewReadVolts(unsigned subdevice, unsigned channel, unsigned range, double &volts,
                   std::string &error) {
    BoardDevice *device = viewer(error);
    if (device == nullptr) return false;
    BoardRange r{};
    Sample maxdata = board().getMaxdata(device, subdevice, channel);
    Sample data = 0;
    if (maxdata == 0) return readFailed(error);
    if (!board().getRange(device, subdevice, channel, range, &r)) {
        error = "range " + std::to_string(range) + " does not exist on subdevice " +
                std::to_string(subdevice) + " channel " + std::to_string(channel);
        return false;
    }
    // A subdevice that acquires is read from its acquisition, as the protocol's reads are.
    switch (acquisitionSingleRead(kViewPath, subdevice, channel, range, data, error)) {
        case SingleRead::Busy:
            return false;
        case SingleRead::Free:
            if (board().dataRead(device, subdevice, channel, range, kArefGround, &data) < 0)
                return readFailed(error);
            break;
        case SingleRead::Served:
            break;
    }
    volts = boardToPhys(data, r, maxdata);
    if (std::isnan(volts)) volts = data == 0 ? r.min : r.max;
    return true;
}

void viewClose() {
    if (viewDevice != nullptr) board().close(viewDevice);
    viewDevice = nullptr;
}
