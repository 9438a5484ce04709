// What /proc tells about a server process and about the machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// On-CPU time of the process's (only) thread in nanoseconds; clock ticks where schedstat is
// missing.
long long cpuNs(pid_t pid);

// A "kB" field of the process's status, such as VmHWM; -1 when it is missing.
long statusKb(pid_t pid, const char *key);

// One "NUMBER -> TARGET" line per open descriptor of the process.
std::vector<std::string> openDescriptors(pid_t pid);

// The port of the process's listening TCP socket other than `except`; 0 while there is none.
int listeningPort(pid_t pid, int except = 0);

// Time all processors spent running tasks (not interrupts), in nanoseconds.
long long tasksBusyNs();

std::string loadAverage();

}  // namespace bench
