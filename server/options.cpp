// The command line and the configuration file: one table of options, from which parsing, the
// usage text, the keys of the file and the report of --check-config all come.
#include "options.h"

#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "access.h"
#include "http_request.h"
#include "listener.h"
#include "privileges.h"

namespace {

// Listening sockets are kept in a fixed table of the serving loop.
constexpr std::size_t kMaxListenAddresses = 64;

// One row per option. A row's index is also the code getopt_long returns for it and its slot in
// the per-option arrays of readConfigFile and parseCommandLine. Except for "config", a row needs
// apply or flag: applyOption goes through flag whenever apply is null.
struct OptionSpec {
    const char *name;
    const char *value;  // the value's name in the usage, or null for a switch
    const char *help;   // lines of the usage text after the option
    // Applies the option; false (with why set) for a value that cannot be used. Null for a
    // switch, which sets flag.
    bool (*apply)(Settings &s, const char *value, std::string &why);
    // A pointer to member, so that one piece of code in applyOption serves every switch.
    bool Settings::*flag;
    // Repeatable: each use adds to a list, which clear empties (the command line's uses
    // replace the configuration file's).
    void (*clear)(Settings &s);
    // The setting's lines in --check-config's report.
    void (*show)(const Settings &s, FILE *to);
};

// Here and in the other apply functions, a refused value leaves the setting as it was and puts the
// whole message in why; the caller adds the program name, or the file and line.
bool applyPort(Settings &s, const char *value, std::string &why) {
    if (!validPortText(value)) {
        why = std::string("invalid port '") + value + "'";
        return false;
    }
    s.port = value;
    // Set for every accepted port, whatever its number and whether it came from the file or the
    // command line.
    s.announcePort = true;
    return true;
}

// target is in milliseconds although the option is in seconds. option is only the wording of the
// message, such as "read timeout", not the key.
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

// Parsed into a local first, so a refused address leaves no half-filled entry in the list.
// Duplicates are not looked for here: an address without a port takes the final --port, which may
// come later, so settingsConsistent compares them at the end.
bool applyListen(Settings &s, const char *value, std::string &why) {
    ListenAddress a;
    if (!parseListenAddress(value, a, why)) return false;
    s.listen.push_back(a);
    return true;
}

bool applyAllow(Settings &s, const char *value, std::string &why) {
    if (!parseAllowList(value, s.allow, why)) return false;
    // The text as given is kept beside the parsed networks, because the report shows both: the
    // setting as written and what it was taken to mean.
    s.allowText.push_back(value);
    return true;
}

// The same "key = value" form that configLine reads. Whatever is not a setting is printed by the
// show functions behind "#", which configLine skips.
void showText(FILE *to, const char *key, const std::string &value) {
    fprintf(to, "%s = %s\n", key, value.c_str());
}

void showSwitch(FILE *to, const char *key, bool on) { showText(to, key, on ? "yes" : "no"); }

// Back from milliseconds to the option's unit: 2500 prints as 2.5 and 5000 as 5.
void showSeconds(FILE *to, const char *key, int ms) { fprintf(to, "%s = %g\n", key, ms / 1000.0); }

// A program that cannot be executed gives a warning in the report only; it neither refuses the
// setting nor changes the exit status. With no-setup the path is not even looked at.
void showProgram(const Settings &s, FILE *to, const char *key, const std::string &path) {
    showText(to, key, path);
    if (s.noSetup)
        fprintf(to, "#   not run: set-up commands are disabled (no-setup)\n");
    else if (access(path.c_str(), X_OK) != 0)
        fprintf(to, "#   warning: %s: %s\n", path.c_str(), strerror(errno));
}

void showListen(const Settings &s, FILE *to) {
    if (s.listen.empty())
        fprintf(to, "# listen: not set: port %s on the wildcard address of the first address "
                    "family that binds\n",
                s.port.c_str());
    for (const ListenAddress &a : s.listen) {
        showText(to, "listen", a.text);
        // The port in force is shown: an address without its own takes that of --port, so 3490
        // becomes 4000 here when --port 4000 is given, before or after the --listen.
        fprintf(to, "#   %s, port %s\n",
                a.family == AF_UNSPEC ? "every address of both families"
                : a.family == AF_INET ? "IPv4"
                                      : "IPv6",
                a.port.empty() ? s.port.c_str() : a.port.c_str());
    }
}

void showAllow(const Settings &s, FILE *to) {
    if (s.allowText.empty()) fprintf(to, "# allow: not set: every peer is served\n");
    for (const std::string &text : s.allowText) showText(to, "allow", text);
    if (s.allow.empty()) return;
    fprintf(to, "#   networks:");
    for (const AllowEntry &e : s.allow) fprintf(to, " %s", allowEntryText(e).c_str());
    fprintf(to, "\n");
}

// The order of the rows is the order of the usage text and of the report. "config" must stay
// first, where kConfigOption expects it; it has neither apply nor flag, so both parsers keep it
// away from applyOption.
const OptionSpec kOptions[] = {
    {"config", "FILE",
     "read settings from FILE first: \"key = value\" lines, the keys\nbeing the long option "
     "names, \"#\" comments; the command\nline overrides the file",
     nullptr, nullptr, nullptr, nullptr},
    {"port", "N", "listen on port N instead of 3490 (0: any free port;\nthe bound port is then printed)",
     applyPort, nullptr, nullptr,
     [](const Settings &s, FILE *to) { showText(to, "port", s.port); }},
    {"listen", "ADDRESS[:PORT]",
     "listen on ADDRESS only (repeatable): a dotted IPv4\naddress, [IPv6] (\"[::]\" takes IPv4 "
     "peers too where the\nsystem maps them) or * for every address of both\nfamilies; the port "
     "defaults to that of --port",
     applyListen, nullptr, [](Settings &s) { s.listen.clear(); }, showListen},
    {"allow", "CIDR[,CIDR...]",
     "serve only peers in these networks (repeatable): IPv4\nor IPv6 addresses with or without a "
     "prefix length,\nor localhost; other peers are closed unanswered",
     applyAllow, nullptr,
     [](Settings &s) {
         // Both lists go together: clearing only one would make the report show networks other
         // than those in force.
         s.allow.clear();
         s.allowText.clear();
     },
     showAllow},
    {"no-setup", nullptr, "refuse comedi_modprobe and comedi_config (no program\nis started)",
     nullptr, &Settings::noSetup, nullptr,
     [](const Settings &s, FILE *to) { showSwitch(to, "no-setup", s.noSetup); }},
    {"read-only", nullptr,
     "refuse comedi_data_write, comedi_data_write_phys,\ncomedi_dio_write and comedi_dio_config (reads keep\nworking)",
     nullptr, &Settings::readOnly, nullptr,
     [](const Settings &s, FILE *to) { showSwitch(to, "read-only", s.readOnly); }},
    {"simulate", nullptr, "serve the built-in simulated board instead of comedilib", nullptr,
     &Settings::simulate, nullptr,
     [](const Settings &s, FILE *to) { showSwitch(to, "simulate", s.simulate); }},
    {"modprobe", "PATH", "module loader to run (default /sbin/modprobe)",
     [](Settings &s, const char *v, std::string &) {
         // Taken as it is, without a look at the file system; only --check-config tests the path,
         // through showProgram.
         s.modprobePath = v;
         return true;
     },
     nullptr, nullptr,
     [](const Settings &s, FILE *to) { showProgram(s, to, "modprobe", s.modprobePath); }},
    {"comedi-config", "PATH",
     "device configuration program to run\n(default /usr/local/sbin/comedi_config)",
     [](Settings &s, const char *v, std::string &) {
         s.comediConfigPath = v;
         return true;
     },
     nullptr, nullptr,
     [](const Settings &s, FILE *to) {
         showProgram(s, to, "comedi-config", s.comediConfigPath);
     }},
    {"user", "NAME",
     "run the process that serves the network as user NAME, with\nno privilege left (the server "
     "must be started as root); a\nhelper process keeps root for the set-up programs",
     [](Settings &s, const char *v, std::string &why) {
         // The name is checked as soon as it is read, so an unusable user in the file is refused
         // even when the command line names another.
         if (!userUsable(v, why)) return false;
         s.user = v;
         return true;
     },
     nullptr, nullptr,
     [](const Settings &s, FILE *to) {
         if (s.user.empty())
             fprintf(to, "# user: not set: the server keeps the user it is started as\n");
         else
             showText(to, "user", s.user);
     }},
    {"read-timeout", "SECONDS",
     "close a connection whose request is not complete within\nSECONDS (default 5)",
     [](Settings &s, const char *v, std::string &why) {
         return applySeconds(s.readTimeoutMs, "read timeout", v, why);
     },
     nullptr, nullptr,
     [](const Settings &s, FILE *to) { showSeconds(to, "read-timeout", s.readTimeoutMs); }},
    {"setup-timeout", "SECONDS",
     "kill a set-up program (and its process group) still running\nafter SECONDS (default 120)",
     [](Settings &s, const char *v, std::string &why) {
         return applySeconds(s.setupTimeoutMs, "setup timeout", v, why);
     },
     nullptr, nullptr,
     [](const Settings &s, FILE *to) { showSeconds(to, "setup-timeout", s.setupTimeoutMs); }},
    {"session-idle", "SECONDS",
     "close a session (a connection kept with Connection: keep-alive)\nthat sends no request for SECONDS (default 30)",
     [](Settings &s, const char *v, std::string &why) {
         return applySeconds(s.sessionIdleMs, "session idle time", v, why);
     },
     nullptr, nullptr,
     [](const Settings &s, FILE *to) { showSeconds(to, "session-idle", s.sessionIdleMs); }},
    {"max-sessions", "N",
     "keep at most N sessions open at once (default 64; 0: none);\na keep-alive request past them is answered and closed",
     [](Settings &s, const char *v, std::string &why) {
         char *end = nullptr;
         long n = strtol(v, &end, 10);
         // The first character must be a digit because strtol by itself takes leading blanks and a
         // sign: "-1", " 5" and the empty text all stop here. *end refuses "12x", and a number too
         // large for long comes back as LONG_MAX, which is above the limit.
         if (*v < '0' || *v > '9' || *end != '\0' || n > 1000) {
             why = std::string("invalid session count '") + v + "' (0 to 1000)";
             return false;
         }
         s.maxSessions = static_cast<int>(n);
         return true;
     },
     nullptr, nullptr,
     [](const Settings &s, FILE *to) { fprintf(to, "max-sessions = %d\n", s.maxSessions); }},
    {"max-connections-per-peer", "N",
     "keep at most N connections of one peer address open at once,\nover both ports (default 32; "
     "0: no limit); further ones are\nclosed unanswered",
     [](Settings &s, const char *v, std::string &why) {
         char *end = nullptr;
         long n = strtol(v, &end, 10);
         // The same test as for max-sessions: digits only, with an overflowing number caught by
         // the upper limit, so the cast to int below cannot lose anything.
         if (*v < '0' || *v > '9' || *end != '\0' || n > 65535) {
             why = std::string("invalid connection count '") + v + "' (0 to 65535)";
             return false;
         }
         s.maxConnectionsPerPeer = static_cast<int>(n);
         return true;
     },
     nullptr, nullptr,
     [](const Settings &s, FILE *to) {
         fprintf(to, "max-connections-per-peer = %d\n", s.maxConnectionsPerPeer);
     }},
    {"http-port", "N",
     "serve the live page, /metrics and the sample streams on\nHTTP port N (off by default; 0: any free port, printed)",
     [](Settings &s, const char *v, std::string &why) {
         if (!validPortText(v)) {
             why = std::string("invalid HTTP port '") + v + "'";
             return false;
         }
         // Kept as text because the empty string means that there is no HTTP port, which differs
         // from "0", any free port.
         s.httpPort = v;
         return true;
     },
     nullptr, nullptr,
     [](const Settings &s, FILE *to) {
         if (s.httpPort.empty())
             fprintf(to, "# http-port: not set: no HTTP port\n");
         else
             showText(to, "http-port", s.httpPort);
     }},
    {"plain-replies", nullptr,
     "answer every request in the original form (HTTP/1.0 200 OK,\nthe status token, the "
     "connection closed), also those with\na header block; no sessions",
     nullptr, &Settings::plainReplies, nullptr,
     [](const Settings &s, FILE *to) { showSwitch(to, "plain-replies", s.plainReplies); }},
    {"http-host", "NAME",
     "serve HTTP port requests for host NAME too (repeatable):\nbesides it only an IP address "
     "or localhost as a\nrequest's Host is served; any other gets 421",
     [](Settings &s, const char *v, std::string &why) {
         std::string name;
         if (!parseHostName(v, name)) {
             why = std::string("invalid host name '") + v + "' (letters, digits, '-' and '.')";
             return false;
         }
         // What parseHostName returned is stored, not the text typed, so the report shows the name
         // in the form the settings hold.
         s.httpHosts.push_back(name);
         return true;
     },
     nullptr, [](Settings &s) { s.httpHosts.clear(); },
     [](const Settings &s, FILE *to) {
         if (s.httpHosts.empty())
             fprintf(to, "# http-host: not set: the HTTP port serves IP addresses and localhost\n");
         for (const std::string &name : s.httpHosts) showText(to, "http-host", name);
     }},
    {"http-cors", "ORIGIN",
     "let web pages from ORIGIN (http://HOST[:PORT],\nhttps://HOST[:PORT] or * for any) read "
     "/api/*\nand /metrics (repeatable)",
     [](Settings &s, const char *v, std::string &why) {
         std::string origin;
         if (!parseOrigin(v, origin)) {
             why = std::string("invalid origin '") + v +
                   "' (* or http://HOST[:PORT] or https://HOST[:PORT], no path)";
             return false;
         }
         // As with the host names, the parsed form is stored; each use adds one origin.
         s.httpCors.push_back(origin);
         return true;
     },
     nullptr, [](Settings &s) { s.httpCors.clear(); },
     [](const Settings &s, FILE *to) {
         if (s.httpCors.empty())
             fprintf(to, "# http-cors: not set: no other origin's page may read the HTTP port\n");
         for (const std::string &origin : s.httpCors) showText(to, "http-cors", origin);
     }},
    {"quiet", nullptr,
     "no per-request console lines (start-up, errors and refusals\nare still printed)",
     nullptr, &Settings::quiet, nullptr,
     [](const Settings &s, FILE *to) { showSwitch(to, "quiet", s.quiet); }},
};

// Sizes the per-option arrays and, in parseCommandLine, separates the rows' codes from everything
// else getopt_long can return.
constexpr int kOptionCount = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);
// The index of the "config" row; it must follow that row if the table is reordered.
constexpr int kConfigOption = 0;
// These three are not settings and have no row, so a configuration file cannot contain them. Their
// codes lie far above any row's index.
constexpr int kHelp = 1000;
constexpr int kVersion = 1001;
constexpr int kCheckConfig = 1002;

void printOption(FILE *to, const char *name, const char *value, const char *help) {
    std::string head = std::string("  --") + name + (value ? std::string(" ") + value : "");
    fprintf(to, "%-24s", head.c_str());
    // A head that fills the 24 columns leaves no gap before the help, which then starts on a line
    // of its own: "  --port N" is 10 characters and is padded, "  --max-connections-per-peer N" is
    // 30 and breaks.
    if (head.size() >= 24) fprintf(to, "\n%24s", "");
    for (const char *line = help; *line;) {
        size_t len = strcspn(line, "\n");
        fprintf(to, "%.*s\n", static_cast<int>(len), line);
        line += len;
        // Steps over the newline and indents only if more text follows, so a help text that ends
        // in a newline would leave no line of blanks.
        if (*line == '\n' && *++line) fprintf(to, "%24s", "");
    }
}

// Applies one use of option i; a switch takes "yes" (the command line's use) or "no".
bool applyOption(Settings &s, int i, const char *value, std::string &why) {
    const OptionSpec &o = kOptions[i];
    if (o.apply != nullptr) return o.apply(s, value, why);
    static const char *const yes[] = {"yes", "true", "on", "1"};
    static const char *const no[] = {"no", "false", "off", "0"};
    // The assignment's own value, true, is what is returned: the flag is set and the use
    // succeeded. The words are compared exactly, so "Yes" is refused.
    for (const char *word : yes)
        if (strcmp(value, word) == 0) return s.*o.flag = true;
    // Here the assignment gives false, and the negation turns it into the true that reports
    // success.
    for (const char *word : no)
        if (strcmp(value, word) == 0) return !(s.*o.flag = false);
    why = std::string("invalid value '") + value + "' for " + o.name + " (yes or no)";
    return false;
}

// "\r" is among the blanks so that files with CRLF line ends read the same, and "\n" because
// readConfigFile leaves it on the line. Text of blanks only gives "".
std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

int optionIndex(const std::string &key) {
    for (int i = 0; i < kOptionCount; ++i)
        if (i != kConfigOption && key == kOptions[i].name) return i;
    return -1;
}

// Edits (insert, delete, replace, swap two neighbours) between a and b.
std::size_t editDistance(const std::string &a, const std::string &b) {
    // d[i][j] is the number of edits between the first i characters of a and the first j of b. The
    // first row and column compare with an empty text, which costs one edit a character.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped count as one edit instead of two replacements: "lsiten" is 1
            // from "listen". The tests on i and j keep the indexes from going below 0.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// "; did you mean 'listen'?" for a key a typing slip away from one of the file's keys (written
// as an option, with '_' for '-', or a letter or two off), else nothing.
std::string didYouMean(std::string key) {
    // Brings the key to the table's spelling first, so "--Read_Only" becomes "read-only" at
    // distance 0. A key of dashes only becomes empty.
    key.erase(0, key.find_first_not_of('-'));
    std::replace(key.begin(), key.end(), '_', '-');
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    int best = -1;
    // Starting at 3 lets at most two edits through.
    std::size_t bestDistance = 3;
    for (int i = 0; i < kOptionCount; ++i) {
        if (i == kConfigOption) continue;
        std::size_t distance = editDistance(key, kOptions[i].name);
        // The edits must also be fewer than a third of the name's length, or short names would
        // match almost anything: "port" allows one edit (3 < 4) but not two (6), "simulate" allows
        // two (6 < 8). On a tie the earlier row stays.
        if (distance < bestDistance && distance * 3 < std::string(kOptions[i].name).size()) {
            best = i;
            bestDistance = distance;
        }
    }
    return best < 0 ? "" : std::string("; did you mean '") + kOptions[best].name + "'?";
}

// One line of the file: nothing, a comment or "key = value"; false with why.
bool configLine(Settings &s, const std::string &raw, int lineNo, int firstLine[],
                std::string &why) {
    std::string line = trimmed(raw);
    // "#" starts a comment only at the beginning of a line; after a value it is part of the value.
    if (line.empty() || line[0] == '#') return true;
    // The first "=" divides the line, so a value may itself contain "=". An empty value is passed
    // on, and the option decides about it.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
        why = "expected \"key = value\", found '" + line + "'";
        return false;
    }
    std::string key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
    int i = optionIndex(key);
    if (i < 0) {
        why = "unknown key '" + key + "'" + didYouMean(key);
        return false;
    }
    // A key whose uses add up may come again; any other, switches included, is refused the second
    // time instead of letting the last one win. Lines count from 1, so 0 means not seen yet.
    if (kOptions[i].clear == nullptr && firstLine[i] != 0) {
        why = "'" + key + "' is already set on line " + std::to_string(firstLine[i]);
        return false;
    }
    if (firstLine[i] == 0) firstLine[i] = lineNo;
    return applyOption(s, i, value.c_str(), why);
}

// A configuration file is a few lines of settings: a file past this size is refused.
constexpr off_t kMaxConfigBytes = 1 << 20;

// The whole text of the configuration file; false with why. Only a regular file of at most
// kMaxConfigBytes is read: a FIFO would hold the server at start, a device could feed it without
// end, and opening some devices does something. The name is looked at before it is opened, and
// what was opened is looked at again.
bool configText(const std::string &path, std::string &text, std::string &why) {
    // stat does not open anything, so a FIFO or device is turned away here without being touched.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        why = strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        // A directory gets the system's own wording, which says more than "not a regular file".
        why = strerror(EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    // Should the name have come to mean something else since stat, O_NONBLOCK keeps the open of a
    // FIFO from waiting for a writer and O_NOCTTY keeps a terminal from becoming the controlling
    // one. O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1) {
        why = strerror(errno);
        return false;
    }
    // Asked of the descriptor, not the name, so the answer is about the very file that is read
    // below.
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char chunk[65536];
    ssize_t n = 0;
    // Runs until the end of the file, an error or a text past the limit, so at most one chunk
    // beyond the limit is held in memory. A file of exactly 1048576 bytes is accepted. A read
    // interrupted by a signal is repeated.
    while (regular && text.size() <= static_cast<std::size_t>(kMaxConfigBytes) &&
           (n = read(fd, chunk, sizeof chunk)) != 0) {
        if (n > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    // Saved before close, which may change errno.
    int err = errno;
    close(fd);
    if (!regular)
        why = "not a regular file";
    else if (text.size() > static_cast<std::size_t>(kMaxConfigBytes))
        why = "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
    else if (n < 0)
        why = strerror(err);
    // Success is an empty why, so the caller must pass it in empty, and text too, since the chunks
    // are appended to it.
    return why.empty();
}

// Reads the configuration file into s; false after printing "morva: FILE: why" or
// "morva: FILE:LINE: why".
bool readConfigFile(const std::string &path, Settings &s) {
    std::string text, why;
    if (!configText(path, text, why)) {
        fprintf(stderr, "morva: %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    // For each row, the line that first set it; 0 while none has.
    int firstLine[kOptionCount] = {};
    int lineNo = 1;
    for (std::size_t at = 0; at < text.size(); ++lineNo) {
        std::size_t end = text.find('\n', at);
        // Each line keeps its newline, and a last line without one ends at the end of the text.
        // "a\nb" gives "a\n" and "b"; a final newline does not make another, empty line.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        // A value would end at the NUL unseen, and a setting be other than the file shows.
        bool nul = line.find('\0') != std::string::npos;
        why = nul ? "NUL byte in the line" : "";
        // The first bad line ends the reading. The lines before it are already applied, so s must
        // not be used after false.
        if (nul || !configLine(s, line, lineNo, firstLine, why)) {
            fprintf(stderr, "morva: %s:%d: %s\n", path.c_str(), lineNo, why.c_str());
            return false;
        }
    }
    s.configPath = path;
    return true;
}

// The port is the one in force, so with --port 3490 an entry without a port and one with 3490
// written out get the same key when family and host agree.
std::string listenKey(const Settings &s, const ListenAddress &a) {
    return std::to_string(a.family) + " " + a.host + " " + (a.port.empty() ? s.port : a.port);
}

// What only the settings as a whole can tell: false with why.
bool settingsConsistent(const Settings &s, std::string &why) {
    // Counted after the command line has replaced the file's list, so a long list in the file does
    // no harm when --listen is given.
    if (s.listen.size() > kMaxListenAddresses) {
        why = "at most " + std::to_string(kMaxListenAddresses) + " listen addresses";
        return false;
    }
    std::set<std::string> seen;
    for (const ListenAddress &a : s.listen) {
        // insert reports false in second when the key was already there.
        if (seen.insert(listenKey(s, a)).second) continue;
        why = "listen address '" + a.text + "' is given twice";
        return false;
    }
    return true;
}

void printEffectiveSettings(const Settings &s) {
    printf("# morva %s: effective settings", MORVA_VERSION);
    if (!s.configPath.empty()) printf(" (%s, then the command line)", s.configPath.c_str());
    printf("\n");
    // The "config" row has no show; the file's name is in the heading instead.
    for (const OptionSpec &o : kOptions)
        if (o.show != nullptr) o.show(s, stdout);
    char cwd[4096];
    // If the working directory cannot be told, the names below are printed without one.
    std::string dir = getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" : "";
    printf("# files (in the working directory):\n");
    printf("#   traffic log: %slog.txt\n", dir.c_str());
    printf("#   debug file: %sdebug.txt\n", dir.c_str());
    printf("#   driver table: %scomedi-driver.conf\n", dir.c_str());
}

std::vector<struct option> longOptions() {
    std::vector<struct option> list;
    // With a null flag member getopt_long returns the last member, here the row's index. Only
    // options with a value name take an argument; switches take none.
    for (int i = 0; i < kOptionCount; ++i)
        list.push_back({kOptions[i].name, kOptions[i].value ? required_argument : no_argument,
                        nullptr, i});
    list.push_back({"check-config", no_argument, nullptr, kCheckConfig});
    list.push_back({"help", no_argument, nullptr, kHelp});
    list.push_back({"version", no_argument, nullptr, kVersion});
    // getopt_long finds the end of the list by this all-zero entry.
    list.push_back({nullptr, 0, nullptr, 0});
    return list;
}

// The file named by the last --config, unless --help or --version come first; silent about
// anything else, which the full parse reports.
std::string configFileOf(int argc, char *argv[], const std::vector<struct option> &options) {
    std::string path;
    optind = 0;  // a full restart of the scan: the file's name was looked for before
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options.data(), nullptr)) != -1) {
        // The whole command line is scanned, so --help or --version anywhere on it keeps the file
        // from being read, and both work even when the file is broken.
        if (opt == kHelp || opt == kVersion) return "";
        if (opt == kConfigOption) path = optarg;
    }
    return path;
}

// Only root can become another user and keep a helper with root: --user started otherwise is
// refused before anything is opened.
bool startableAs(const Settings &s) {
    // The effective user counts. Asked only when the server is about to serve, so --check-config
    // can report a --user setting to an ordinary user.
    if (s.user.empty() || geteuid() == 0) return true;
    fprintf(stderr,
            "morva: --user %s: the server must be started as root to run as another user (it was "
            "started as uid %ld)\n",
            s.user.c_str(), static_cast<long>(geteuid()));
    return false;
}

// why is empty when getopt_long has already printed its own message; then only the usage follows.
CommandLine refuse(const std::string &why) {
    if (!why.empty()) fprintf(stderr, "morva: %s\n", why.c_str());
    printUsage(stderr);
    return CommandLine::ExitUsage;
}

}  // namespace

int parseSeconds(const char *text) {
    char *end = nullptr;
    // strtod alone would take blanks, a sign, "inf" and "nan"; a first digit rules them out, and
    // ".5" too, which must be written "0.5".
    if (*text < '0' || *text > '9') return -1;
    double seconds = strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds > 0) || seconds > 86400) return -1;
    // Rounded to the nearest millisecond: 2.5 gives 2500. 0.0004 comes to 0 and is refused below,
    // since a value above 0 must not turn into none. The largest, 86400000, fits an int.
    long ms = static_cast<long>(seconds * 1000 + 0.5);
    return ms < 1 ? -1 : static_cast<int>(ms);
}

void printUsage(FILE *to) {
    fprintf(to,
            "Usage: morva [OPTION]...\n"
            "Serve a Comedi data-acquisition board over TCP, one request per connection.\n"
            "The traffic log, debug file and driver table are kept in the working directory.\n"
            "\n");
    // A new row of the table appears in the usage by itself; only the three options without a row
    // are written out here.
    for (const OptionSpec &o : kOptions) printOption(to, o.name, o.value, o.help);
    printOption(to, "check-config", nullptr,
                "print the effective settings and exit (status 2 and\nthe first bad setting "
                "when one is wrong)");
    printOption(to, "help", nullptr, "show this help and exit");
    printOption(to, "version", nullptr, "show the version and exit");
}

// out comes in with the defaults; the file is laid over them, then the command line, and the
// result is checked as a whole. After ExitUsage it may be partly changed.
CommandLine parseCommandLine(int argc, char *argv[], Settings &out) {
    const std::vector<struct option> options = longOptions();
    std::string config = configFileOf(argc, argv, options);
    // The file goes first so that the command line can override it. A bad value in it ends the
    // start even if the command line sets the same option.
    if (!config.empty() && !readConfigFile(config, out)) return CommandLine::ExitUsage;
    bool fromCommandLine[kOptionCount] = {};
    bool check = false;
    optind = 0;  // a full restart of the scan: the file's name was looked for before
    // configFileOf turned getopt_long's messages off; this pass wants them.
    opterr = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options.data(), nullptr)) != -1) {
        if (opt == kHelp) {
            printUsage(stdout);
            return CommandLine::ExitSuccess;
        }
        if (opt == kVersion) {
            printf("morva %s\n", MORVA_VERSION);
            return CommandLine::ExitSuccess;
        }
        if (opt == kCheckConfig) {
            // Only noted, so that the remaining options are still parsed and a bad one is reported
            // with ExitUsage.
            check = true;
            continue;
        }
        if (opt == kConfigOption) continue;
        // An unknown option or a missing argument gives '?', which is 63: the table must stay at
        // or below that many rows for this test to catch it.
        if (opt < 0 || opt >= kOptionCount) return refuse("");
        // The first use on the command line empties what the file put in the list, later ones add:
        // a file with listen addresses A and B and the options --listen C --listen D leave C and
        // D.
        if (kOptions[opt].clear != nullptr && !fromCommandLine[opt]) kOptions[opt].clear(out);
        fromCommandLine[opt] = true;
        std::string why;
        // A switch has no argument and counts as "yes", so the command line can turn a switch on;
        // "no" is for the file.
        if (!applyOption(out, opt, optarg != nullptr ? optarg : "yes", why)) return refuse(why);
    }
    // getopt_long moves arguments that are not options to the end, and optind is then at the first
    // of them.
    if (optind < argc)
        return refuse(std::string("unexpected argument '") + argv[optind] + "'");
    std::string why;
    // No usage text here: each option was well formed, only their combination is refused.
    if (!settingsConsistent(out, why)) {
        fprintf(stderr, "morva: %s\n", why.c_str());
        return CommandLine::ExitUsage;
    }
    if (!check) return startableAs(out) ? CommandLine::Serve : CommandLine::ExitUsage;
    printEffectiveSettings(out);
    return CommandLine::ExitSuccess;
}
