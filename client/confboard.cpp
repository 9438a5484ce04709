// Board set-up from a client: module loading, then device configuration, each on its own
// connection, handing back the two message texts and what became of the set-up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_console.h"
#include "questa.h"

namespace {

// What one exchange came to; the worse of the two is the outcome of the set-up.
enum Outcome { kDone = 0, kProgramFailed = 1, kNoServer = -1 };

Outcome worse(Outcome a, Outcome b) {
    if (a == kNoServer || b == kNoServer) return kNoServer;
    return a == kProgramFailed || b == kProgramFailed ? kProgramFailed : kDone;
}

// An option text of exactly one space is an option left out; an empty one carries nothing.
bool given(const char *option) {
    return option != nullptr && *option != '\0' && strcmp(option, " ") != 0;
}

// One request and its reply; the message text lands in recv and its length in *recvLen when a
// reply was parsed. Any failure before that leaves both as they were (empty, 0).
Outcome exchange(const char *host, const char *path, char *stat, char *recv, int *recvLen) {
    int sockfd = connectToServer(host);
    if (sockfd <= 0) return kNoServer;
    Outcome outcome = kNoServer;
    if (clientSender(sockfd, path) >= 0) {
        questaProgressLine("Antes do receive");
        int received = clientReceiver(sockfd, stat);
        // A server that closes without a word has refused the request (an unknown board).
        if (received == 0) outcome = kProgramFailed;
        if (received > 0) {
            questaProgressLine("depois do receive");
            int status = checkCmdStatus(stat, recv);
            questaProgressLine("Antes de receber string de volta");
            questaProgress("Msg de volta %s\n", recv);
            if (status >= 0) {
                *recvLen = static_cast<int>(strlen(recv));
                questaProgressLine("Antes do sciprint");
            }
            // Text without a reply frame is the output of a program that failed.
            bool framed = strstr(stat, "HTTP") != nullptr;
            if (status == 0 && framed) outcome = kDone;
            if (status > 0 || status < -1 || (status == 0 && !framed)) outcome = kProgramFailed;
        }
    }
    close(sockfd);
    return outcome;
}

struct Buffers {
    char *modprobeStat, *configStat, *modprobeMsg, *configMsg, *recvModprobe, *recvConfig;
};

// All six or none: a failure releases what was allocated and names the buffer it failed on.
bool allocBuffers(Buffers &b) {
    char **slots[] = {&b.modprobeStat, &b.configStat,   &b.modprobeMsg,
                      &b.configMsg,    &b.recvModprobe, &b.recvConfig};
    const char *names[] = {"modprobeStat", "configStat",   "modprobeMsg",
                           "configMsg",    "recvModprobe", "recvConfig"};
    for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
        *slots[i] = static_cast<char *>(calloc(QUESTA_BUFFER_SIZE, 1));
        if (*slots[i] == nullptr) {
            printf("intconf: Not enough space to allocate %s\n", names[i]);
            for (size_t j = 0; j < i; ++j) free(*slots[j]);
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" QUESTA_API int questaConfboard(const char *host, const char *board, const char *device,
                                          const char *io, const char *irq, char **modprobeMsg,
                                          int *modprobeLen, char **configMsg, int *configLen) {
    *modprobeMsg = nullptr;
    *configMsg = nullptr;
    *modprobeLen = 0;
    *configLen = 0;
    Buffers b;
    if (!allocBuffers(b)) return kNoServer;
    *modprobeMsg = b.recvModprobe;
    *configMsg = b.recvConfig;
    // comedi_config takes its options by position: an IRQ alone would be read as the I/O base.
    if (given(irq) && !given(io)) {
        questaPrintError(
            "confboard: an IRQ needs the I/O base before it; give io too "
            "(comedi_config reads its options in order: io,irq)\n");
        free(b.modprobeStat);
        free(b.configStat);
        free(b.modprobeMsg);
        free(b.configMsg);
        return -2;
    }

    remoteModprobe(board, b.modprobeMsg);
    Outcome loaded = exchange(host, b.modprobeMsg, b.modprobeStat, b.recvModprobe, modprobeLen);
    questaProgressLine("Antes dos frees");
    free(b.modprobeStat);
    free(b.modprobeMsg);
    questaProgressLine("depois dos frees");

    // Sent whatever the module loading gave: the module may be loaded already.
    remoteComediConfig(device, board, io, irq, b.configMsg);
    Outcome configured = exchange(host, b.configMsg, b.configStat, b.recvConfig, configLen);
    questaProgressLine("ANtes dos frees");
    free(b.configStat);
    free(b.configMsg);
    questaProgressLine("Depois dos frees");
    return worse(loaded, configured);
}

extern "C" QUESTA_API void confboard(const char *host, const char *board, const char *device,
                                     const char *io, const char *irq, char **modprobeMsg,
                                     int *modprobeLen, char **configMsg, int *configLen) {
    questaConfboard(host, board, device, io, irq, modprobeMsg, modprobeLen, configMsg, configLen);
}
