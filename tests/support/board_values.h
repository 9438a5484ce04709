// What the device tests expect of the simulated board, shared by the tests of both backends:
// the replies' fixed texts, its ranges, and the library's own conversions to compute values with.
#pragma once

#include <comedilib.h>

#include <cstdio>
#include <string>

namespace morvatest {

inline const char kNullDev[] =
    "morva: the comedi device is not opened. Try running the comedi_open function first.";
inline const char kOpened[] = "Comedi input opened successfully";
inline const char kNoFile[] = "No such file or directory";
inline const char kBadSubdevice[] = "Invalid subdevice";
inline const char kBadChannel[] = "Invalid channel";
inline const char kBadArgument[] = "Invalid argument";
inline const char kWritten[] = "Data was written successfully";
inline const char kLineWritten[] = "Data written successfully";
inline const char kConfigured[] = "Device configured properly";
constexpr lsampl_t kMax = 65535;

// A value as the server prints it with "%g", a sample as with "%d".
inline std::string g(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

inline std::string d(lsampl_t sample) { return std::to_string(static_cast<int>(sample)); }

inline comedi_range volts(double min, double max) {
    comedi_range r{};
    r.min = min;
    r.max = max;
    r.unit = UNIT_volt;
    return r;
}

// The board's analog input ranges and its output range.
inline const comedi_range kInputRanges[] = {volts(-10, 10), volts(-5, 5), volts(0, 10)};
inline const comedi_range kOutputRange = volts(-10, 10);

inline lsampl_t fromPhys(double value, comedi_range range) {
    return comedi_from_phys(value, &range, kMax);
}

// A sample converted by the library with the rails as numbers (as the board does for its wired
// inputs), where the library would otherwise give no value.
inline double toPhysNumber(lsampl_t sample, comedi_range range) {
    comedi_oor_behavior old = comedi_set_global_oor_behavior(COMEDI_OOR_NUMBER);
    double value = comedi_to_phys(sample, &range, kMax);
    comedi_set_global_oor_behavior(old);
    return value;
}

}  // namespace morvatest
