// morva-call: sends one request to a morva server from the command line and prints the reply.
#include <unistd.h>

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
    "Usage: morva-call [--help | --version] [--timeout SECONDS] [--] HOST FUNCTION "
    "[PARAMETER...]\n"
    "\n"
    "Sends one request to a morva server and prints the message text of its reply.\n"
    "\n"
    "  --timeout SECONDS  give up the exchange after SECONDS (default 5, or\n"
    "                     QUESTA_TIMEOUT_MS milliseconds)\n"
    "  HOST       server name or address, optionally with a port: host, host:port,\n"
    "             an IPv6 address, or [IPv6-address]:port; the port defaults to 3490\n"
    "  FUNCTION   server function, e.g. comedi_open, comedi_get_maxdata, comedi_data_read\n"
    "  PARAMETER  its parameters in order; none may be empty or hold a '/' or a space\n"
    "\n"
    "The request path is FUNCTION/PARAMETER/... The message text goes to standard output;\n"
    "the output of a set-up program that came ahead of a successful reply, and the\n"
    "library's progress and connection lines (QUESTA_QUIET=1 silences those), go to\n"
    "standard error.\n"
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
    "  5  malformed reply: a status line without a line end, or a status other than 0 or 1\n";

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

// The library prints its progress lines on standard output; while it runs they are sent to
// standard error so that standard output carries the message text alone.
class StdoutToStderr {
   public:
    StdoutToStderr() {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (saved_ >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~StdoutToStderr() {
        fflush(stdout);
        if (saved_ < 0) return;
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutToStderr(const StdoutToStderr &) = delete;
    StdoutToStderr &operator=(const StdoutToStderr &) = delete;

   private:
    int saved_;
};

struct Outcome {
    int exitStatus;
    std::string message;
    std::string programOutput;  // what a set-up program printed ahead of the reply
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

Outcome callServer(const char *host, const std::string &path) {
    StdoutToStderr quiet;
    int sockfd = connectToServer(host);
    if (sockfd <= 0) {
        fprintf(stderr, "morva-call: no connection to %s\n", host);
        return {kNoConnection, "", ""};
    }
    char reply[QUESTA_BUFFER_SIZE];
    int received = -1;
    if (clientSender(sockfd, path.c_str()) >= 0) received = clientReceiver(sockfd, reply);
    close(sockfd);
    if (received <= 0) {
        fprintf(stderr, "morva-call: no reply from %s\n", host);
        return {kNoReply, "", ""};
    }
    char msg[QUESTA_BUFFER_SIZE];
    int status = checkCmdStatus(reply, msg);
    const char *frame = strstr(reply, "HTTP/1.0 200 OK");
    std::string before =
        frame != nullptr ? std::string(reply, static_cast<size_t>(frame - reply)) : "";
    if (status == 0) return {kStatusSuccess, msg, before};
    if (status == 1) return {kStatusFailure, msg, before};
    fprintf(stderr, "morva-call: malformed reply (status %d)\n", status);
    return {kMalformedReply, msg, before};
}

}  // namespace

int main(int argc, char **argv) {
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
    Outcome outcome = callServer(host, path);
    // The program's own lines matter on success too (modprobe -v says what it loaded); they go to
    // standard error with the other lines that are not the reply.
    if (outcome.exitStatus == kStatusSuccess) fputs(outcome.programOutput.c_str(), stderr);
    if (!outcome.message.empty()) {
        fputs(outcome.message.c_str(), stdout);
        if (outcome.message.back() != '\n') putchar('\n');
    }
    return outcome.exitStatus;
}
