// morva-call: sends one request to a morva server from the command line and prints the reply.
#include <unistd.h>

#include <cstdio>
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
    "Usage: morva-call [--help | --version] [--] HOST FUNCTION [PARAMETER...]\n"
    "\n"
    "Sends one request to a morva server and prints the message text of its reply.\n"
    "\n"
    "  HOST       server name or address, optionally with a port: host, host:port,\n"
    "             an IPv6 address, or [IPv6-address]:port; the port defaults to 3490\n"
    "  FUNCTION   server function, e.g. comedi_open, comedi_get_maxdata, comedi_data_read\n"
    "  PARAMETER  its parameters in order; none may be empty or hold a '/' or a space\n"
    "\n"
    "The request path is FUNCTION/PARAMETER/... The message text goes to standard output,\n"
    "the library's progress and connection lines to standard error.\n"
    "\n"
    "Examples:\n"
    "  morva-call localhost comedi_open 0\n"
    "  morva-call 192.0.2.7:3490 comedi_data_read 0 0 3 0\n"
    "  morva-call [::1]:3490 comedi_modprobe -v boardA\n"
    "\n"
    "Exit status:\n"
    "  0  the server replied with status 0 (success), or sent text without a reply frame\n"
    "  1  the server replied with status 1 (failure), or the request could not be written\n"
    "  2  bad command line\n"
    "  3  no connection: the host could not be resolved or did not accept\n"
    "  4  no reply: the server closed the connection without sending anything\n"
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
};

Outcome callServer(const char *host, const std::string &path) {
    StdoutToStderr quiet;
    int sockfd = connectToServer(host);
    if (sockfd <= 0) {
        fprintf(stderr, "morva-call: no connection to %s\n", host);
        return {kNoConnection, ""};
    }
    clientSender(sockfd, path.c_str());
    char reply[QUESTA_BUFFER_SIZE];
    int received = clientReceiver(sockfd, reply);
    close(sockfd);
    if (received <= 0) {
        fprintf(stderr, "morva-call: no reply from %s\n", host);
        return {kNoReply, ""};
    }
    char msg[QUESTA_BUFFER_SIZE];
    int status = checkCmdStatus(reply, msg);
    if (status == 0) return {kStatusSuccess, msg};
    if (status == 1) return {kStatusFailure, msg};
    fprintf(stderr, "morva-call: malformed reply (status %d)\n", status);
    return {kMalformedReply, msg};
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
    if (!outcome.message.empty()) {
        fputs(outcome.message.c_str(), stdout);
        if (outcome.message.back() != '\n') putchar('\n');
    }
    return outcome.exitStatus;
}
