// Helpers of the reliability tests and the soak program.
#include "reliability_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "morva_server.h"

namespace reliability {

std::string fakeProgram() { return FAKE_PROGRAM; }

// The timeout bounds each read, not the whole exchange: a silent peer makes read() fail after
// timeoutSec seconds instead of hanging the test. Returns -1 when no connection is made; otherwise
// the caller must close the descriptor.
int connectTo(int port, int timeoutSec) {
    int fd = morvatest::connectLoopback(port);
    if (fd < 0) return -1;
    struct timeval tv = {timeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// send() may take only part of the text, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE would
// end the test process.
static bool sendAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Lingering switched on with a time of zero makes close() drop unsent data and send a reset
// instead of the normal FIN.
static void resetClose(int fd) {
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Reads until the server closes the connection. *ok becomes true only if the whole request was
// sent and the reply ended in an orderly close; after a timeout or reset it is false, and the
// bytes received so far are still returned.
std::string exchange(int port, const std::string &request, bool halfClose, bool *ok) {
    if (ok != nullptr) *ok = false;
    int fd = connectTo(port);
    if (fd < 0) return "";
    bool sent = request.empty() || sendAll(fd, request);
    // Ends only the sending direction, so the server sees end of input while the reply can still
    // be read. An empty request does this even without halfClose.
    if (halfClose || request.empty()) shutdown(fd, SHUT_WR);
    std::string got;
    bool clean = sent;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            clean = false;
            break;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (ok != nullptr) *ok = clean;
    return got;
}

void sendAndReset(int port, const std::string &request) {
    int fd = connectTo(port);
    if (fd < 0) return;
    if (!request.empty()) sendAll(fd, request);
    resetClose(fd);
}

// Abandons a reply part way through. readFirst is a minimum, not an exact length: with 5000, a
// first read of 4096 bytes is followed by another, and up to 8192 bytes may come back. With 0 the
// connection is reset without reading.
std::string readSomeAndReset(int port, const std::string &request, size_t readFirst) {
    int fd = connectTo(port);
    if (fd < 0) return "";
    sendAll(fd, request);
    std::string got;
    char chunk[4096];
    while (got.size() < readFirst) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    resetClose(fd);
    return got;
}

void connectAndClose(int port, bool reset) {
    int fd = connectTo(port);
    if (fd < 0) return;
    if (reset) {
        resetClose(fd);
    } else {
        close(fd);
    }
}

// Changes nothing unless the tests run as root. It only sets the command prefix and starts no
// process itself.
void runUnprivileged(morvatest::MorvaServer &srv, const char *uid) {
    if (geteuid() != 0) return;
    srv.prefix = {"setpriv", std::string("--reuid=") + uid, std::string("--regid=") + uid,
                  "--clear-groups"};
}

// Uses a malformed request as a marker: once its complaint shows up, output of the exchanges
// served before it is in the console too. Each call adds one such line, so the wait is for one
// more than the count taken beforehand.
std::string settledConsole(morvatest::MorvaServer &srv) {
    static const char kLine[] = "morva: invalid string.";
    int before = morvatest::countOf(srv.console(), kLine);
    srv.exchange("POST /x");
    srv.waitConsoleCount(kLine, before + 1);
    return srv.console();
}

// Returns -1 when the directory can't be opened, for instance because the process is gone. For the
// calling process itself, the count includes the descriptor opendir() holds.
int openDescriptors(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    for (struct dirent *e; (e = readdir(dir)) != nullptr;)
        if (e->d_name[0] != '.') count++;
    closedir(dir);
    return count;
}

// The name must be followed directly by ':', so a field whose name merely begins the same way is
// not taken. atol skips the blanks before the number and stops at the unit. Returns -1 when the
// process or the field is missing.
static long statusField(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t len = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
            return atol(line.c_str() + len + 1);
    return -1;
}

long residentKb(pid_t pid) { return statusField(pid, "VmRSS"); }
// The high-water mark, which does not fall when memory is given back, unlike VmRSS.
long peakResidentKb(pid_t pid) { return statusField(pid, "VmHWM"); }

long cpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) return -1;
    // Skipping ") " puts the state first, which is field 3 of the line; hence the loop below
    // counts from 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += atol(field.c_str());  // utime, stime
    // Multiplying before dividing keeps the fractions of a second: 250 ticks at 100 per second
    // give 2500 ms.
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> found;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return found;
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The command name may hold blanks and parentheses; the fields follow the last ')'.
        size_t close = stat.rfind(')');
        // A process that ended since readdir() listed it leaves the line empty and is passed over
        // here.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != pid) continue;
        auto child = static_cast<pid_t>(atol(e->d_name));
        // A server run with --user has its set-up helper as a child for its whole life; the
        // programs are the helper's children.
        bool helper = stat.compare(stat.find('(') + 1, 12, "morva-setup)") == 0;
        if (!helper) {
            found.push_back(child);
            continue;
        }
        // The helper's own children are reported in its place, so the result is the same kind of
        // list with or without --user.
        for (pid_t program : childrenOf(child)) found.push_back(program);
    }
    closedir(dir);
    return found;
}

// Counts the marks wherever they occur in the text; parseTrafficLog is what checks the form of the
// records.
LogCounts countLogRecords(const std::string &log) {
    LogCounts c;
    c.in = morvatest::countOf(log, "IN~");
    c.out = morvatest::countOf(log, "OUT~");
    return c;
}

// Each "argc=" line opens a new run and the "argv[" lines after it fill that run; those before the
// first "argc=" are ignored.
std::vector<std::vector<std::string>> fakeRuns(const std::string &record) {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(record);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("argc=", 0) == 0) {
            runs.emplace_back();
        } else if (line.rfind("argv[", 0) == 0 && !runs.empty()) {
            // The first "]=" closes the index, so an argument that contains "]=" itself stays
            // whole.
            runs.back().push_back(line.substr(line.find("]=") + 2));
        }
    }
    return runs;
}

namespace {

// ctime's text: "Www Mmm dd hh:mm:ss yyyy".
bool isTime(const std::string &log, size_t at) {
    if (at + 24 > log.size()) return false;
    for (size_t i = 0; i < 24; ++i) {
        char c = log[at + i];
        bool digitPlace = i == 8 || i == 9 || i == 11 || i == 12 || i == 14 || i == 15 ||
                          i == 17 || i == 18 || i >= 20;
        if (i == 3 || i == 7 || i == 10 || i == 19) {
            if (c != ' ') return false;
        } else if (i == 13 || i == 16) {
            if (c != ':') return false;
        } else if (digitPlace) {
            // ctime pads a one-digit day with a blank, as in "Jan  5", so only the first day place
            // may be blank.
            if (!(isdigit(static_cast<unsigned char>(c)) || (i == 8 && c == ' '))) return false;
        } else if (!isalpha(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Length of a record head at `at` ("IN~addr~time\n~" or "OUT~time\n~"), 0 when there is none.
size_t recordHead(const std::string &log, size_t at, LogRecord *record) {
    if (log.compare(at, 3, "IN~") == 0) {
        size_t tilde = log.find('~', at + 3);
        // Limits the address to 46 characters, so a distant '~' is not taken for its end.
        if (tilde == std::string::npos || tilde - at > 3 + 46) return 0;
        std::string address = log.substr(at + 3, tilde - at - 3);
        if (address.empty() || address.find_first_of("\n ") != std::string::npos) return 0;
        if (!isTime(log, tilde + 1) || log.compare(tilde + 25, 2, "\n~") != 0) return 0;
        if (record != nullptr) {
            record->in = true;
            record->address = address;
            record->time = log.substr(tilde + 1, 24);
        }
        return tilde + 27 - at;
    }
    if (log.compare(at, 4, "OUT~") == 0 && isTime(log, at + 4) &&
        log.compare(at + 28, 2, "\n~") == 0) {
        if (record != nullptr) {
            record->in = false;
            record->time = log.substr(at + 4, 24);
        }
        return 30;
    }
    return 0;
}

}  // namespace

// On failure, records keeps those parsed before the bad one and error gives the byte offset; on
// success error is left untouched.
bool parseTrafficLog(const std::string &log, std::vector<LogRecord> &records, std::string &error) {
    records.clear();
    size_t at = 0;
    while (at < log.size()) {
        LogRecord record;
        size_t head = recordHead(log, at, &record);
        if (head == 0) {
            error = "no record at byte " + std::to_string(at);
            return false;
        }
        at += head;
        if (record.in) {
            // The request runs to the next record; it holds no line end of its own.
            size_t end = at;
            // A full head is required to end the request, so a bare "IN~" or "OUT~" within it
            // remains part of its text.
            while (end < log.size() && recordHead(log, end, nullptr) == 0) {
                if (log[end] == '\n') {
                    error = "a line end inside the request at byte " + std::to_string(end);
                    return false;
                }
                ++end;
            }
            record.text = log.substr(at, end - at);
            at = end;
        } else {
            static const std::string head0 = "HTTP/1.0 200 OK\n\n";
            // A session's reply: its HTTP/1.1 head as sent, then the same status and message.
            size_t status = at + 17;
            if (log.compare(at, 9, "HTTP/1.1 ") == 0) {
                size_t headEnd = log.find("\r\n\r\n", at);
                status = headEnd == std::string::npos ? log.size() : headEnd + 4;
            } else if (log.compare(at, head0.size(), head0) != 0) {
                // Placing status at the end of the log makes the length test below fail, which
                // reports the reply as not framed.
                status = log.size();
            }
            // The length test must come first, as it keeps the accesses after it inside the log.
            if (status + 3 > log.size() || (log[status] != '0' && log[status] != '1') ||
                log.compare(status + 1, 2, "\n\n") != 0) {
                error = "a reply that is not framed at byte " + std::to_string(at);
                return false;
            }
            size_t end = log.find('\n', status + 3);
            if (end == std::string::npos) {
                error = "an OUT record without its line end at byte " + std::to_string(at);
                return false;
            }
            record.text = log.substr(at, end - at);
            at = end + 1;
        }
        records.push_back(record);
    }
    return true;
}

// Undoes the escapes in one pass from left to right, so an escaped backslash followed by 'n' gives
// a backslash and an 'n', not a line end. A lone backslash at the end is kept.
std::string unescapeLogText(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < text.size() + 0) {
            // Two hex digits make one byte: \x41 gives 'A'. An \x with fewer than two characters
            // left goes to the last branch and yields a plain 'x'.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace reliability
