// The server's settings: the fixed values of the protocol unless an option changes them.
#pragma once

#include <string>

struct Settings {
    std::string port = "3490";
    bool announcePort = false;  // print the bound port (set by --port)
    bool simulate = false;      // serve the built-in simulated board
    std::string modprobePath = "/sbin/modprobe";
    std::string comediConfigPath = "/usr/local/sbin/comedi_config";
    int readTimeoutMs = 5000;     // a connection's whole request must arrive within this
    int setupTimeoutMs = 120000;  // a set-up program runs at most this long
    bool quiet = false;           // no per-request console lines
    int sessionIdleMs = 30000;    // a session with no request for this long is closed
    int maxSessions = 64;
    std::string httpPort;         // the HTTP port for the page, metrics and streams; empty: off         // sessions open at once; a request past them is answered alone
};

extern Settings settings;
