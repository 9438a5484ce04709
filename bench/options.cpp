// The benchmark's command line: what to measure, against which morva, and how long.
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "basics.h"

namespace bench {

namespace {

// The values start at 1 and run to 14, so none can equal the letters 'n', 'p' and 'r', which are
// codes in the same switch, nor the '?' that getopt_long returns for a bad option.
enum {
    kMorva = 1,
    kAttach,
    kPid,
    kConsole,
    kWorkdir,
    kKeep,
    kRequest,
    kBlock,
    kMemory,
    kOnly,
    kQuick,
    kHelp,
    kSlices,
    kIdle
};

// With a null third field, getopt_long returns the fourth, which setOption switches on.
// --exchanges, --clients and --rounds return the letters of their short forms, so both spellings
// reach one case. The all-zero entry ends the table and must stay last.
const option kLongOptions[] = {
    {"morva", required_argument, nullptr, kMorva},
    {"attach", required_argument, nullptr, kAttach},
    {"pid", required_argument, nullptr, kPid},
    {"console", required_argument, nullptr, kConsole},
    {"workdir", required_argument, nullptr, kWorkdir},
    {"keep", no_argument, nullptr, kKeep},
    {"request", required_argument, nullptr, kRequest},
    {"block", required_argument, nullptr, kBlock},
    {"exchanges", required_argument, nullptr, 'n'},
    {"clients", required_argument, nullptr, 'p'},
    {"rounds", required_argument, nullptr, 'r'},
    {"slices", required_argument, nullptr, kSlices},
    {"memory-requests", required_argument, nullptr, kMemory},
    {"idle", required_argument, nullptr, kIdle},
    {"only", required_argument, nullptr, kOnly},
    {"quick", no_argument, nullptr, kQuick},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// The phases that --only names.
struct Mode {
    const char *name;
    // A pointer to member, so the constant table can switch the field in whichever Options object
    // it is applied to.
    bool Options::*on;
};

// selectOnly walks this table both to clear and to set. A phase left out here could not be named,
// and would keep its default under --only.
const Mode kModes[] = {
    {"exchange", &Options::exchangeMode}, {"block", &Options::blockMode},
    {"memory", &Options::memoryMode},     {"idle", &Options::idleMode},
    {"page", &Options::pageMode},         {"session", &Options::sessionMode},
    {"acquire", &Options::acquireMode},   {"http", &Options::httpMode},
    {"attack", &Options::attackMode},
};

// The stream is a parameter because --help prints to standard output and a bad option to standard
// error. The defaults quoted are plain text, so a changed initialiser in Options or a new row in
// kModes needs its change here too.
void usage(FILE *out) {
    fprintf(
        out,
        "Usage: morva-bench [OPTION]...\n"
        "Measures morva against a minimal floor server on loopback, in alternating rounds.\n"
        "\n"
        "  --morva PATH        the server to start (default: the one built with this program)\n"
        "  --attach PORT       measure a morva already listening on PORT instead\n"
        "  --pid PID           its process id, for the CPU, memory and descriptor figures\n"
        "  --console FILE      the started morva's standard output (default WORKDIR/console.txt;\n"
        "                      /dev/null is accepted)\n"
        "  --workdir DIR       working directory of the started morva (default: a fresh one\n"
        "                      under /tmp, removed at the end)\n"
        "  --keep              keep the working directory\n"
        "  --request PATH      request path of exchange mode (default comedi_data_read/0/0/0/0)\n"
        "  --block D/S/C/R     device/subdevice/channel/range of block-update mode (default "
        "0/0/0/0)\n"
        "  -n, --exchanges N   exchanges per measurement (default 10000; block updates: N/2)\n"
        "  -p, --clients P     concurrent client processes (default 4)\n"
        "  -r, --rounds R      alternating rounds (default 7)\n"
        "  --slices S          each measurement of a round is taken in S slices, floor and\n"
        "                      morva alternating (default 4)\n"
        "  --memory-requests M requests of memory mode (default 100000)\n"
        "  --idle N            silent connections held open in idle mode (default 50)\n"
        "  --only MODE         exchange, block, memory, idle, page, session, acquire, http or\n"
        "                      attack (not in the default run: hostile peers against morvas of\n"
        "                      its own, a plain client measured meanwhile); may be repeated\n"
        "  --quick             a short run that proves the program works (figures meaningless)\n"
        "  --help\n");
}

// The whole text must be a decimal number above zero: "12x" leaves end at the 'x', "" is caught by
// its first character, and "0" and "-3" by the sign test.
long positive(const char *text, const char *what) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v <= 0) die(std::string("bad ") + what + ": " + text);
    return v;
}

// The first --only turns every phase off; each names one to turn back on.
void selectOnly(Options &opt, bool &only, const char *name) {
    // Only the first call clears, so "--only block --only idle" ends with both phases on; clearing
    // again would lose the first.
    if (!only)
        for (const Mode &m : kModes) opt.*m.on = false;
    only = true;
    for (const Mode &m : kModes)
        if (strcmp(name, m.name) == 0) {
            // The dot binds tighter than .*, so this reads m.on first and then applies that member
            // pointer to opt.
            opt.*m.on = true;
            return;
        }
    die(std::string("unknown mode ") + name);
}

// Options take effect from left to right, so this overwrites sizes given before it and yields to
// later ones: "-n 500 --quick" makes 200 exchanges, "--quick -n 500" makes 500. The phase switches
// are not touched, so --only works on either side of it.
void makeQuick(Options &opt) {
    opt.quick = true;
    opt.exchanges = 200;
    opt.rounds = 1;
    opt.slices = 2;
    opt.clients = 2;
    opt.memoryRequests = 2000;
    opt.idle = 10;
    opt.attackSeconds = 0.5;
}

// A larger number is lowered without a message: "-p 100" gives 64. The minimum is taken as long,
// before the cast, so a huge value cannot wrap in the int.
int countAtMost(const char *text, const char *what, long most) {
    return static_cast<int>(std::min(most, positive(text, what)));
}

// `arg` is null for the options declared with no_argument, and their cases must not read it.
// `only` belongs to the caller because it has to last from one option to the next.
void setOption(Options &opt, int c, const char *arg, bool &only) {
    // One option a line reads as the table it is.
    // clang-format off
    switch (c) {
        case kMorva: opt.morva = arg; break;
        case kAttach: opt.attachPort = static_cast<int>(positive(arg, "port")); break;
        case kPid: opt.attachPid = static_cast<pid_t>(positive(arg, "pid")); break;
        case kConsole: opt.console = arg; break;
        case kWorkdir: opt.workdir = arg; break;
        case kKeep: opt.keep = true; break;
        case kRequest: opt.request = arg; break;
        case kBlock: opt.block = arg; break;
        case 'n': opt.exchanges = positive(arg, "exchange count"); break;
        case 'p': opt.clients = countAtMost(arg, "client count", 64); break;
        case 'r': opt.rounds = static_cast<int>(positive(arg, "round count")); break;
        case kSlices: opt.slices = static_cast<int>(positive(arg, "slice count")); break;
        case kMemory: opt.memoryRequests = positive(arg, "request count"); break;
        case kIdle: opt.idle = countAtMost(arg, "idle count", 900); break;
        case kOnly: selectOnly(opt, only, arg); break;
        case kQuick: makeQuick(opt); break;
        case kHelp: usage(stdout); exit(0);
        // Reached with '?' for an unknown option or a missing argument, after getopt_long has
        // printed its own message.
        default: usage(stderr); exit(2);
    }
    // clang-format on
}

}  // namespace

Options parseOptions(int argc, char **argv) {
    Options opt;
    bool only = false;
    int c;
    while ((c = getopt_long(argc, argv, "n:p:r:", kLongOptions, nullptr)) != -1)
        setOption(opt, c, optarg, only);
    // Once the loop ends, optind is the index of the first word that is no option; the program
    // takes none.
    if (optind < argc) die(std::string("unexpected argument ") + argv[optind]);
    return opt;
}

}  // namespace bench
