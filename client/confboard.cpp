// Board set-up from a client: module loading, then device configuration, each on its own
// connection, handing back the two message texts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "questa.h"

namespace {

char *allocBuffer(const char *name) {
    char *buf = static_cast<char *>(calloc(QUESTA_BUFFER_SIZE, 1));
    if (buf == nullptr) {
        printf("intconf: Not enough space to allocate %s\n", name);
        exit(1);
    }
    return buf;
}

// One request and its reply; the message text lands in recv and its length in *recvLen when a
// reply was parsed. Any failure before that leaves both as they were (empty, 0).
void exchange(const char *host, const char *path, char *stat, char *recv, int *recvLen) {
    int sockfd = connectToServer(host);
    if (sockfd <= 0) return;
    if (clientSender(sockfd, path) >= 0) {
        puts("Antes do receive");
        if (clientReceiver(sockfd, stat) > 0) {
            puts("depois do receive");
            int status = checkCmdStatus(stat, recv);
            puts("Antes de receber string de volta");
            printf("Msg de volta %s\n", recv);
            if (status == -1) exit(1);  // a malformed reply: nothing sound to hand back
            if (status >= 0) {
                *recvLen = static_cast<int>(strlen(recv));
                puts("Antes do sciprint");
            }
        }
    }
    close(sockfd);
}

}  // namespace

extern "C" QUESTA_API void confboard(const char *host, const char *board, const char *device,
                                     const char *io, const char *irq, char **modprobeMsg,
                                     int *modprobeLen, char **configMsg, int *configLen) {
    char *modprobeStat = allocBuffer("modprobeStat");
    char *configStat = allocBuffer("configStat");
    char *modprobePath = allocBuffer("modprobeMsg");
    char *configPath = allocBuffer("configMsg");
    char *recvModprobe = allocBuffer("recvModprobe");
    *modprobeMsg = recvModprobe;
    char *recvConfig = allocBuffer("recvConfig");
    *configMsg = recvConfig;
    *modprobeLen = 0;
    *configLen = 0;

    remoteModprobe(board, modprobePath);
    exchange(host, modprobePath, modprobeStat, recvModprobe, modprobeLen);
    puts("Antes dos frees");
    free(modprobeStat);
    free(modprobePath);
    puts("depois dos frees");

    remoteComediConfig(device, board, io, irq, configPath);
    exchange(host, configPath, configStat, recvConfig, configLen);
    puts("ANtes dos frees");
    free(configStat);
    free(configPath);
    puts("Depois dos frees");
}
