// The command line: one table of options, from which parsing and the usage text both come.
#include "options.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct OptionSpec {
    const char *name;
    const char *value;  // the value's name in the usage, or null for a switch
    const char *help;   // lines of the usage text after the option
    // Applies the option; false (with why set) for a value that cannot be used.
    bool (*apply)(Settings &s, const char *value, std::string &why);
};

bool validPort(const char *text) {
    if (*text == '\0' || strlen(text) > 5) return false;
    for (const char *c = text; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return atoi(text) <= 65535;
}

bool applyPort(Settings &s, const char *value, std::string &why) {
    if (!validPort(value)) {
        why = std::string("invalid port '") + value + "'";
        return false;
    }
    s.port = value;
    s.announcePort = true;
    return true;
}

bool applySeconds(int &target, const char *option, const char *value, std::string &why) {
    int ms = parseSeconds(value);
    if (ms < 0) {
        why = std::string("invalid ") + option + " '" + value +
              "' (seconds above 0, at most 86400)";
        return false;
    }
    target = ms;
    return true;
}

const OptionSpec kOptions[] = {
    {"port", "N", "listen on port N instead of 3490 (0: any free port;\nthe bound port is then printed)",
     applyPort},
    {"simulate", nullptr, "serve the built-in simulated board instead of comedilib",
     [](Settings &s, const char *, std::string &) { return s.simulate = true; }},
    {"modprobe", "PATH", "module loader to run (default /sbin/modprobe)",
     [](Settings &s, const char *v, std::string &) {
         s.modprobePath = v;
         return true;
     }},
    {"comedi-config", "PATH",
     "device configuration program to run\n(default /usr/local/sbin/comedi_config)",
     [](Settings &s, const char *v, std::string &) {
         s.comediConfigPath = v;
         return true;
     }},
    {"read-timeout", "SECONDS",
     "close a connection whose request is not complete within\nSECONDS (default 5)",
     [](Settings &s, const char *v, std::string &why) {
         return applySeconds(s.readTimeoutMs, "read timeout", v, why);
     }},
    {"setup-timeout", "SECONDS",
     "kill a set-up program (and its process group) still running\nafter SECONDS (default 120)",
     [](Settings &s, const char *v, std::string &why) {
         return applySeconds(s.setupTimeoutMs, "setup timeout", v, why);
     }},
    {"session-idle", "SECONDS",
     "close a session (a connection kept with Connection: keep-alive)\nthat sends no request for SECONDS (default 30)",
     [](Settings &s, const char *v, std::string &why) {
         return applySeconds(s.sessionIdleMs, "session idle time", v, why);
     }},
    {"max-sessions", "N",
     "keep at most N sessions open at once (default 64; 0: none);\na keep-alive request past them is answered and closed",
     [](Settings &s, const char *v, std::string &why) {
         char *end = nullptr;
         long n = strtol(v, &end, 10);
         if (*v < '0' || *v > '9' || *end != '\0' || n > 1000) {
             why = std::string("invalid session count '") + v + "' (0 to 1000)";
             return false;
         }
         s.maxSessions = static_cast<int>(n);
         return true;
     }},
    {"http-port", "N",
     "serve the live page, /metrics and the sample streams on\nHTTP port N (off by default; 0: any free port, printed)",
     [](Settings &s, const char *v, std::string &why) {
         if (!validPort(v)) {
             why = std::string("invalid HTTP port '") + v + "'";
             return false;
         }
         s.httpPort = v;
         return true;
     }},
    {"quiet", nullptr,
     "no per-request console lines (start-up, errors and refusals\nare still printed)",
     [](Settings &s, const char *, std::string &) { return s.quiet = true; }},
};

constexpr int kHelp = 1000;
constexpr int kVersion = 1001;

void printOption(FILE *to, const char *name, const char *value, const char *help) {
    std::string head = std::string("  --") + name + (value ? std::string(" ") + value : "");
    fprintf(to, "%-24s", head.c_str());
    if (head.size() >= 24) fprintf(to, "\n%24s", "");
    for (const char *line = help; *line;) {
        size_t len = strcspn(line, "\n");
        fprintf(to, "%.*s\n", static_cast<int>(len), line);
        line += len;
        if (*line == '\n' && *++line) fprintf(to, "%24s", "");
    }
}

}  // namespace

int parseSeconds(const char *text) {
    char *end = nullptr;
    if (*text < '0' || *text > '9') return -1;
    double seconds = strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds > 0) || seconds > 86400) return -1;
    long ms = static_cast<long>(seconds * 1000 + 0.5);
    return ms < 1 ? -1 : static_cast<int>(ms);
}

void printUsage(FILE *to) {
    fprintf(to,
            "Usage: morva [OPTION]...\n"
            "Serve a Comedi data-acquisition board over TCP, one request per connection.\n"
            "The traffic log, debug file and driver table are kept in the working directory.\n"
            "\n");
    for (const OptionSpec &o : kOptions) printOption(to, o.name, o.value, o.help);
    printOption(to, "help", nullptr, "show this help and exit");
    printOption(to, "version", nullptr, "show the version and exit");
}

CommandLine parseCommandLine(int argc, char *argv[], Settings &out) {
    std::vector<struct option> longOptions;
    const int count = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);
    for (int i = 0; i < count; ++i)
        longOptions.push_back({kOptions[i].name,
                               kOptions[i].value ? required_argument : no_argument, nullptr, i});
    longOptions.push_back({"help", no_argument, nullptr, kHelp});
    longOptions.push_back({"version", no_argument, nullptr, kVersion});
    longOptions.push_back({nullptr, 0, nullptr, 0});
    optind = 1;
    opterr = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "", longOptions.data(), nullptr)) != -1) {
        if (opt == kHelp) {
            printUsage(stdout);
            return CommandLine::ExitSuccess;
        }
        if (opt == kVersion) {
            printf("morva %s\n", MORVA_VERSION);
            return CommandLine::ExitSuccess;
        }
        std::string why;
        if (opt < 0 || opt >= count || !kOptions[opt].apply(out, optarg, why)) {
            if (!why.empty()) fprintf(stderr, "morva: %s\n", why.c_str());
            printUsage(stderr);
            return CommandLine::ExitUsage;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "morva: unexpected argument '%s'\n", argv[optind]);
        printUsage(stderr);
        return CommandLine::ExitUsage;
    }
    return CommandLine::Serve;
}
