// morva-call: sends one request to a morva server from the command line and prints the reply.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "questa.h"

namespace {

enum ExitStatus {
    kStatusSuccess = 0,
    kStatusFailure = 1,
    kBadUsage = 2,
    kNoConnection = 3,
    kNoReply = 4,
    kMalformedReply = 5,
};

const char kUsage[] =
    "Usage: morva-call [--help | --version] [-v] [--timeout SECONDS] [--] HOST FUNCTION "
    "[PARAMETER...]\n"
    "\n"
    "Sends one request to a morva server and prints the message text of its reply.\n"
    "\n"
    "  -v, --verbose      show the client library's progress and connection lines (on\n"
    "                     standard error); QUESTA_QUIET=0 does the same\n"
    "  --timeout SECONDS  give up the exchange after SECONDS (default 5, or\n"
    "                     QUESTA_TIMEOUT_MS milliseconds)\n"
    "  HOST       server name or address, optionally with a port: host, host:port,\n"
    "             an IPv6 address, or [IPv6-address]:port; the port defaults to 3490\n"
    "  FUNCTION   server function, e.g. comedi_open, comedi_get_maxdata, comedi_data_read\n"
    "  PARAMETER  its parameters in order; none may be empty or hold a '/' or a space\n"
    "\n"
    "The request path is FUNCTION/PARAMETER/... The message text goes to standard output;\n"
    "the output of a set-up program that came ahead of a successful reply, and what went\n"
    "wrong (one line), go to standard error.\n"
    "\n"
    "Examples:\n"
    "  morva-call localhost comedi_open 0\n"
    "  morva-call 192.0.2.7:3490 comedi_data_read 0 0 3 0\n"
    "  morva-call [::1]:3490 comedi_modprobe -v boardA\n"
    "\n"
    "Exit status:\n"
    "  0  the server replied with status 0 (success), or sent text without a reply frame\n"
    "  1  the server replied with status 1 (failure)\n"
    "  2  bad command line\n"
    "  3  no connection: the host could not be resolved or did not accept in time\n"
    "  4  no reply: the server closed the connection without sending anything, the\n"
    "     request could not be sent, the connection was reset, or the time ran out\n"
    "  5  malformed reply: a status line without a whole status token after it, a status\n"
    "     other than 0 or 1, or a reply longer than 16 MiB\n";

int usageError(const char *fmt, const char *arg) {
    fprintf(stderr, "morva-call: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nTry 'morva-call --help'.\n");
    return kBadUsage;
}

// The server splits requests at every '/' and space, so such an item would silently become
// several, or vanish when empty.
bool validItem(const char *item) {
    return *item != '\0' && strpbrk(item, "/ ") == nullptr;
}

// What the library prints while it runs (its progress lines on standard output when asked for,
// its failure reports on standard error) is taken aside, so that standard output carries the
// message text alone and a failure can be told in one line of morva-call's own.
class LibraryOutput {
   public:
    LibraryOutput() {
        fflush(stdout);
        fflush(stderr);
        savedOut_ = dup(STDOUT_FILENO);
        savedErr_ = dup(STDERR_FILENO);
        kept_ = memfd_create("morva-call-library-output", MFD_CLOEXEC);
        // Without a place to keep it, the output goes straight to standard error.
        if (savedOut_ >= 0) dup2(kept_ >= 0 ? kept_ : STDERR_FILENO, STDOUT_FILENO);
        if (savedErr_ >= 0 && kept_ >= 0) dup2(kept_, STDERR_FILENO);
    }
    ~LibraryOutput() { restore(); }
    LibraryOutput(const LibraryOutput &) = delete;
    LibraryOutput &operator=(const LibraryOutput &) = delete;

    // Ends the taking aside and gives what was printed meanwhile.
    std::string restore() {
        fflush(stdout);
        fflush(stderr);
        putBack(savedOut_, STDOUT_FILENO);
        putBack(savedErr_, STDERR_FILENO);
        std::string text;
        if (kept_ < 0) return text;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(kept_, buf, sizeof buf, at)) > 0; at += n)
            text.append(buf, static_cast<size_t>(n));
        close(kept_);
        kept_ = -1;
        return text;
    }

   private:
    static void putBack(int &saved, int fd) {
        if (saved < 0) return;
        dup2(saved, fd);
        close(saved);
        saved = -1;
    }
    int kept_ = -1;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

// The library's output split into its last report and what came before it. A perror prefix
// that ends in a line end puts the system's text on a line of its own, starting ": ".
struct Reports {
    std::string earlier;
    std::string last;
};

Reports splitLastReport(const std::string &output) {
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t lastStart = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        if (text.compare(at + 1, 2, ": ") != 0) lastStart = at + 1;
    return {text.substr(0, lastStart), text.substr(lastStart)};
}

// The reason a report gives: what follows its last ": " (the system's text after a perror
// prefix), else the whole report.
std::string reasonOf(const std::string &report) {
    size_t colon = report.rfind(": ");
    return colon == std::string::npos ? report : report.substr(colon + 2);
}

struct Outcome {
    int exitStatus;
    std::string message;
    std::string programOutput;  // what a set-up program printed ahead of the reply
    std::string failure;        // what went wrong (empty on a reply of status 0 or 1)
    std::string why;            // and why; empty: as the library reported it
};

// Seconds above 0, at most a day, as milliseconds; -1 for anything else.
int timeoutMs(const char *text) {
    char *end = nullptr;
    if (*text < '0' || *text > '9') return -1;
    double seconds = strtod(text, &end);
    if (*end != '\0' || !(seconds > 0) || seconds > 86400) return -1;
    long ms = static_cast<long>(seconds * 1000 + 0.5);
    return ms < 1 ? 1 : static_cast<int>(ms);
}

Outcome exchange(const char *host, const std::string &path) {
    const std::string server = host;
    int sockfd = connectToServer(host);
    if (sockfd <= 0) return {kNoConnection, "", "", "no connection to " + server, ""};
    char reply[QUESTA_BUFFER_SIZE];
    int received = -1;
    if (clientSender(sockfd, path.c_str()) >= 0) received = clientReceiver(sockfd, reply);
    int readError = errno;
    close(sockfd);
    if (received == 0)
        return {kNoReply, "", "", "no reply from " + server,
                "the server closed the connection without sending anything"};
    // Longer than any reply: not one of the server's.
    if (received < 0 && readError == EMSGSIZE)
        return {kMalformedReply, "", "", "malformed reply from " + server, ""};
    if (received < 0) return {kNoReply, "", "", "no reply from " + server, ""};
    char msg[QUESTA_BUFFER_SIZE];
    int status = checkCmdStatus(reply, msg);
    const char *frame = strstr(reply, "HTTP/1.0 200 OK");
    std::string before =
        frame != nullptr ? std::string(reply, static_cast<size_t>(frame - reply)) : "";
    if (status == 0) return {kStatusSuccess, msg, before, "", ""};
    if (status == 1) return {kStatusFailure, msg, before, "", ""};
    return {kMalformedReply, msg, before, "malformed reply from " + server,
            status < 0 ? "no whole status line and status token"
                       : "status " + std::to_string(status) + ", not 0 or 1"};
}

// The exchange, the library's output taken aside meanwhile. It is shown as it is when verbose or
// on the way to a reply; a failure is told in one line of our own, with the reason from the
// library's last report where the failure is the library's.
Outcome callServer(const char *host, const std::string &path, bool verbose) {
    LibraryOutput library;
    Outcome outcome = exchange(host, path);
    std::string output = library.restore();
    if (outcome.failure.empty()) {
        fputs(output.c_str(), stderr);
        return outcome;
    }
    Reports reports = splitLastReport(output);
    bool libraryTold = outcome.why.empty();
    if (libraryTold) outcome.why = reasonOf(reports.last);
    fputs(verbose || !libraryTold ? output.c_str() : reports.earlier.c_str(), stderr);
    fprintf(stderr, "morva-call: %s%s%s\n", outcome.failure.c_str(),
            outcome.why.empty() ? "" : ": ", outcome.why.c_str());
    return outcome;
}

}  // namespace

int main(int argc, char **argv) {
    // The library's commentary is for those who ask for it: -v, or QUESTA_QUIET=0.
    const char *quiet = getenv("QUESTA_QUIET");
    bool verbose = quiet != nullptr && strcmp(quiet, "0") == 0;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        }
        if (strcmp(argv[first], "--help") == 0 || strcmp(argv[first], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(argv[first], "--version") == 0) {
            printf("morva-call %s\n", MORVA_VERSION);
            return 0;
        }
        if (strcmp(argv[first], "-v") == 0 || strcmp(argv[first], "--verbose") == 0) {
            verbose = true;
            continue;
        }
        if (strcmp(argv[first], "--timeout") == 0 || strncmp(argv[first], "--timeout=", 10) == 0) {
            const char *value = argv[first][9] == '=' ? argv[first] + 10 : argv[++first];
            if (value == nullptr) return usageError("%s", "--timeout needs a number of seconds");
            int ms = timeoutMs(value);
            if (ms < 0)
                return usageError("invalid timeout '%s' (seconds above 0, at most 86400)", value);
            questaSetTimeout(ms);
            continue;
        }
        return usageError("unknown option '%s'", argv[first]);
    }
    if (argc - first < 2) return usageError("%s", "a host and a function name are needed");
    const char *host = argv[first];
    std::string path;
    for (int i = first + 1; i < argc; ++i) {
        if (!validItem(argv[i]))
            return usageError("'%s' is empty or holds a '/' or a space", argv[i]);
        if (!path.empty()) path += '/';
        path += argv[i];
    }
    setenv("QUESTA_QUIET", verbose ? "0" : "1", 1);
    Outcome outcome = callServer(host, path, verbose);
    // The program's own lines matter on success too (modprobe -v says what it loaded); they go to
    // standard error with the other lines that are not the reply.
    if (outcome.exitStatus == kStatusSuccess) fputs(outcome.programOutput.c_str(), stderr);
    if (!outcome.message.empty()) {
        fputs(outcome.message.c_str(), stdout);
        if (outcome.message.back() != '\n') putchar('\n');
    }
    return outcome.exitStatus;
}
