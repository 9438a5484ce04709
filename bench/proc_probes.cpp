// What /proc tells about a server process and about the machine.
#include "proc_probes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "basics.h"

namespace bench {

namespace {

std::string procPath(pid_t pid, const char *file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// The length of one tick is worked out first: at 100 ticks a second it is 10,000,000 ns, so 250
// ticks give 2.5 s.
long long ticksNs(long long ticks) {
    return ticks * (1000000000LL / sysconf(_SC_CLK_TCK));
}

// User and system time from the process's stat line, in clock ticks.
long long statTicks(pid_t pid) {
    std::string stat = slurp(procPath(pid, "stat"));
    // The command name stands in parentheses and may itself hold spaces or ')', so fields can be
    // counted only after the last one.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the pid and the name, fields 1 and 2, are already skipped; i
    // then matches the field numbers of the stat line.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<long long>(utime + stime);
}

std::set<unsigned long> socketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    for (const std::string &link : openDescriptors(pid)) {
        size_t at = link.find("socket:[");
        // The 8 is the length of "socket:[", so "5 -> socket:[12345]" yields 12345; strtoul stops
        // at the bracket.
        if (at != std::string::npos) inodes.insert(strtoul(link.c_str() + at + 8, nullptr, 10));
    }
    return inodes;
}

// The local port of a listening socket of `table` (/proc/net/tcp or tcp6) whose inode is one
// of `inodes`; 0 when there is none.
int listeningPortIn(const char *table, const std::set<unsigned long> &inodes, int except) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        unsigned port = 0, state = 0;
        unsigned long inode = 0;
        // Starred conversions are not counted, hence 3. The table also lists other processes'
        // sockets, so the inode decides whose it is. State 0x0A is listening, and the port is in
        // hexadecimal: 1F90 is 8080.
        if (sscanf(line.c_str(),
                   " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                   &port, &state, &inode) == 3 &&
            state == 0x0A && inodes.count(inode) != 0 && static_cast<int>(port) != except)
            return static_cast<int>(port);
    }
    return 0;
}

}  // namespace

long long cpuNs(pid_t pid) {
    // An attached morva has pid 0 unless --pid was given.
    if (pid <= 0) return 0;
    std::ifstream sched(procPath(pid, "schedstat"));
    long long ns = 0;
    if (sched >> ns) return ns;
    return ticksNs(statTicks(pid));
}

// The colon test stops a key from matching a longer field name that begins with it. For "VmHWM:
// 5120 kB" strtol skips the blanks and gives 5120.
long statusKb(pid_t pid, const char *key) {
    std::ifstream in(procPath(pid, "status"));
    std::string line;
    size_t keyLen = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, keyLen, key) == 0 && line[keyLen] == ':')
            return strtol(line.c_str() + keyLen + 1, nullptr, 10);
    return -1;
}

std::vector<std::string> openDescriptors(pid_t pid) {
    std::vector<std::string> links;
    std::string dir = procPath(pid, "fd");
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return links;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // readlink writes no terminator; the zeroed buffer, filled to one byte short of its size,
        // supplies it.
        char target[256] = {};
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        // A link that cannot be read, as when the descriptor was closed meanwhile, still gets its
        // line, with "?" as target.
        links.push_back(std::string(e->d_name) + " -> " + (n > 0 ? target : "?"));
    }
    closedir(d);
    return links;
}

// Found through the process's socket inodes.
int listeningPort(pid_t pid, int except) {
    // Collected anew on each call, since waitForPort polls while the process is still opening its
    // sockets.
    std::set<unsigned long> inodes = socketInodes(pid);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        int port = listeningPortIn(table, inodes, except);
        if (port != 0) return port;
    }
    return 0;
}

long long tasksBusyNs() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    // idle and iowait are read only to keep the later columns in place; irq and softirq are left
    // out of the sum.
    return ticksNs(user + nice + system + steal);
}

std::string loadAverage() {
    std::string text = slurp("/proc/loadavg");
    std::istringstream in(text);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace bench
