// The benchmark's command line: what to measure, against which morva, and how long.
#pragma once

#include <sys/types.h>

#include <string>

#ifndef MORVA_BENCH_SERVER
#define MORVA_BENCH_SERVER "morva"
#endif

namespace bench {

struct Options {
    std::string morva = MORVA_BENCH_SERVER;
    int attachPort = 0;  // a morva started by the user; 0: the benchmark starts its own
    pid_t attachPid = 0;
    std::string console;  // where the started morva's standard output goes; empty: workdir file
    std::string workdir;  // empty: a fresh directory under /tmp, removed at the end
    bool keep = false;
    std::string request = "comedi_data_read/0/0/0/0";
    std::string block = "0/0/0/0";  // device/subdevice/channel/range of the block's updates
    long exchanges = 10000;         // per measurement
    int clients = 4;
    int rounds = 7;
    int slices = 4;  // alternating slices of each measurement within a round
    long memoryRequests = 100000;
    int idle = 50;  // connections held open, silent, during the idle comparison
    bool exchangeMode = true, blockMode = true, memoryMode = true, idleMode = true, pageMode = true;
    bool sessionMode = true;
    bool acquireMode = true;
    bool httpMode = true;
    bool attackMode = false;   // only when asked for: each attack starts a morva of its own
    double attackSeconds = 5;  // each attack, and the quiet baseline
    bool quick = false;
};

// The options, or the end of the program on --help and on a bad option.
Options parseOptions(int argc, char **argv);

}  // namespace bench
