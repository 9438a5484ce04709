// Settings taken from the command line; the defaults are the server's fixed values.
#pragma once

struct ServerConfig {
    const char *port = "3490";
    bool announcePort = false;  // print the bound port (set by --port)
    bool simulate = false;      // serve the built-in simulated board
    const char *modprobePath = "/sbin/modprobe";
    const char *comediConfigPath = "/usr/local/sbin/comedi_config";
};

extern ServerConfig serverConfig;
