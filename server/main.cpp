// morva: serves a data-acquisition board to remote clients, one request per connection.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "morva.h"

static void usage(FILE *out) {
    fprintf(out,
            "Usage: morva [OPTION]...\n"
            "Serve a Comedi data-acquisition board over TCP, one request per connection.\n"
            "The traffic log, debug file and driver table are kept in the working directory.\n"
            "\n"
            "  --port N              listen on port N instead of 3490 (0: any free port;\n"
            "                        the bound port is then printed)\n"
            "  --simulate            serve the built-in simulated board instead of comedilib\n"
            "  --modprobe PATH       module loader to run (default /sbin/modprobe)\n"
            "  --comedi-config PATH  device configuration program to run\n"
            "                        (default /usr/local/sbin/comedi_config)\n"
            "  --help                show this help and exit\n"
            "  --version             show the version and exit\n");
}

static bool validPort(const char *text) {
    if (*text == '\0' || strlen(text) > 5) return false;
    for (const char *c = text; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return atoi(text) <= 65535;
}

int main(int argc, char *argv[]) {
    // Console lines are flushed once per request (and before any fork or error message).
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    enum { kPort = 1, kSimulate, kModprobe, kComediConfig, kHelp, kVersion };
    static const struct option options[] = {
        {"port", required_argument, nullptr, kPort},
        {"simulate", no_argument, nullptr, kSimulate},
        {"modprobe", required_argument, nullptr, kModprobe},
        {"comedi-config", required_argument, nullptr, kComediConfig},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
            case kPort:
                if (!validPort(optarg)) {
                    fprintf(stderr, "morva: invalid port '%s'\n", optarg);
                    usage(stderr);
                    return 2;
                }
                serverConfig.port = optarg;
                serverConfig.announcePort = true;
                break;
            case kSimulate: serverConfig.simulate = true; break;
            case kModprobe: serverConfig.modprobePath = optarg; break;
            case kComediConfig: serverConfig.comediConfigPath = optarg; break;
            case kHelp: usage(stdout); return 0;
            case kVersion: printf("morva %s\n", MORVA_VERSION); return 0;
            default: usage(stderr); return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "morva: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return 2;
    }
    serve();
}
