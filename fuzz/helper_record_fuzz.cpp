// Fuzz target: the set-up helper's check of a record from the server, the last thing between a
// taken-over server process and a program run as root. What it accepts must be a record the
// server itself would make (so no byte of it goes unchecked), and every argument must meet the
// rules stated here again, independently of the checks under test.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "helper_protocol.h"

namespace {

bool onlyOf(const std::string &text, const char *set) {
    return text.find_first_not_of(set) == std::string::npos;
}

// One argument of a program, never taken for an option, never split or cut.
bool plainName(const std::string &name) {
    if (name.empty() || name[0] == '-') return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

bool modprobeOption(const std::string &option) {
    static const char *const longOptions[] = {"--verbose", "--remove",     "--dry-run", "--quiet",
                                              "--showconfig", "--syslog", "--show-depends"};
    for (const char *name : longOptions)
        if (option == name) return true;
    return option.size() >= 2 && option[0] == '-' && onlyOf(option.substr(1), "vrnqcsD");
}

bool devicePath(const std::string &path) {
    const std::string prefix = "/dev/comedi";
    std::string number = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size())
                                                                       : std::string();
    return !number.empty() && number.size() <= 8 && onlyOf(number, "0123456789");
}

bool integerList(const std::string &text) {
    return !text.empty() && text[0] != '-' && text[0] != '+' &&
           onlyOf(text, "0123456789abcdefABCDEFxX,+-");
}

void checkRun(const HelperCall &call, const unsigned char *record) {
    const std::vector<std::string> &argv = call.argv;
    bool modprobe = call.program == SetupProgram::Modprobe;
    FUZZ_CHECK(!argv.empty() && argv[0] == (modprobe ? "modprobe" : "comedi_config"));
    if (modprobe) {
        FUZZ_CHECK(argv.size() == 3 && modprobeOption(argv[1]) && plainName(argv[2]));
    } else {
        FUZZ_CHECK((argv.size() == 3 || argv.size() == 4) && devicePath(argv[1]) &&
                   plainName(argv[2]));
        FUZZ_CHECK(argv.size() == 3 || integerList(argv[3]));
    }
    // The server's own record for these arguments, byte for byte.
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    HelperRequest again;
    FUZZ_CHECK(helperRunRequest(call.program, args.data(), again));
    FUZZ_CHECK(memcmp(&again, record, sizeof again) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int descriptors = data[0] % 4;
    const unsigned char *record = data + 1;
    size_t length = size - 1;
    HelperCall call;
    std::string why;
    if (!checkHelperRequest(record, length, descriptors, call, why)) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(length == sizeof(HelperRequest));
    if (call.op == HelperOp::Kill) {
        HelperRequest kill = helperKillRequest();
        FUZZ_CHECK(descriptors == 0 && memcmp(&kill, record, sizeof kill) == 0);
        return 0;
    }
    FUZZ_CHECK(call.op == HelperOp::Run && descriptors == 1);
    checkRun(call, record);
    return 0;
}
