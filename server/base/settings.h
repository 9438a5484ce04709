// The server's settings: the fixed values of the protocol unless an option changes them.
#pragma once

#include <string>
#include <vector>

// One address to listen on, as --listen gives it.
struct ListenAddress {
    std::string text;  // as given, for messages
    std::string host;  // numeric address; empty for "*" (every address of both families)
    std::string port;  // empty: the server's port (--port, else 3490)
    int family = 0;    // AF_INET or AF_INET6; AF_UNSPEC for "*"
};

// One entry of the peer allowlist: a network given by its first address and prefix length.
struct AllowEntry {
    int family = 0;                  // AF_INET or AF_INET6
    unsigned char bytes[16] = {};    // the network's address, host bits zero
    int prefix = 0;                  // 0..32 or 0..128
};

struct Settings {
    std::string port = "3490";
    bool announcePort = false;  // print the bound port (set by --port)
    bool simulate = false;      // serve the built-in simulated board
    std::string modprobePath = "/sbin/modprobe";
    std::string comediConfigPath = "/usr/local/sbin/comedi_config";
    int readTimeoutMs = 5000;     // a connection's whole request must arrive within this
    int setupTimeoutMs = 120000;  // a set-up program runs at most this long
    bool quiet = false;           // no per-request console lines
    // Every request answered in the original form (no HTTP replies, no sessions), also those
    // that carry a header block.
    bool plainReplies = false;
    int sessionIdleMs = 30000;    // a session with no request for this long is closed
    int maxSessions = 64;         // sessions open at once; a request past them is answered alone
    int maxConnectionsPerPeer = 32;  // connections of one peer address at once; 0: no limit
    std::string httpPort;         // the HTTP port for the page, metrics and streams; empty: off
    // Host names the HTTP port answers for besides IP addresses and localhost (lower case).
    std::vector<std::string> httpHosts;
    // Origins whose pages may read /api/* and /metrics ("*": any), as scheme://host[:port].
    std::vector<std::string> httpCors;
    // Empty: the wildcard address of the first family that binds, as without the option.
    std::vector<ListenAddress> listen;
    // Empty: every peer is served. allowText holds the entries as given, for --check-config.
    std::vector<AllowEntry> allow;
    std::vector<std::string> allowText;
    bool noSetup = false;   // comedi_modprobe and comedi_config are refused
    bool readOnly = false;  // the functions that write to the board are refused
    std::string configPath;  // the configuration file read, if any
    // Empty: the server keeps the user it was started as. Otherwise the network-facing process
    // runs as this user, and a helper that keeps root runs the set-up programs.
    std::string user;
};

extern Settings settings;
