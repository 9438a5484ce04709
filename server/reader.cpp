// Request reader: one request of at most lim - 1 characters from the connection.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console.h"
#include "morva.h"

// How long the reader waits for more bytes after a read that filled the buffer: the client may
// have sent exactly that much and now be waiting for its reply.
static constexpr int kDrainWaitMs = 50;

// Reads and drops what follows an oversized request; returns the bytes dropped.
static int drainExcess(int fd) {
    char scratch[4096];
    int dropped = 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    while (poll(&pfd, 1, kDrainWaitMs) > 0) {
        ssize_t n = read(fd, scratch, sizeof scratch);
        if (n <= 0) break;
        dropped += static_cast<int>(n);
    }
    return dropped;
}

int getClientData(int newSockfd, char *buff, int lim) {
    memset(buff, 0, lim);
    ssize_t numbytes = read(newSockfd, buff, lim - 1);
    if (numbytes == -1) {
        reportError("read");
        return -1;
    }
    int bytesRead = static_cast<int>(numbytes);
    // A full buffer means the request may go on: keep its first lim - 1 bytes, drop the rest.
    if (numbytes == lim - 1) bytesRead += drainExcess(newSockfd);
    printf("morva: number of bytes received: %d\n", bytesRead);
    return 0;
}
