/* A minimal reader of an acquisition stream, in C. */
#include "acquire_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static uint64_t le(const unsigned char *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

static int64_t unixNowNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static int64_t monoMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

/* One record at p (n bytes there); its length, 0 when it is not whole yet. */
static size_t takeRecord(const unsigned char *p, size_t n, struct AcqTally *t, AcqDataSeen seen,
                         void *ctx) {
    if (n < 8) return 0;
    size_t length = (size_t)le(p + 4, 4);
    if (n < 8 + length) return 0;
    const unsigned char *b = p + 8;
    uint64_t next = t->scans + t->lost;
    if (memcmp(p, "HEAD", 4) == 0) {
        t->channels = (unsigned)le(b + 2, 2);
        t->sampleBytes = b[16];
        t->periodNs = le(b + 56, 8);
        t->t0UnixNs = (int64_t)le(b + 72, 8);
    } else if (memcmp(p, "DATA", 4) == 0) {
        uint64_t first = le(b, 8);
        uint32_t count = (uint32_t)le(b + 8, 4);
        if (first != next) t->gaps++;
        t->scans += count;
        if (seen) seen(ctx, first, count, unixNowNs());
    } else if (memcmp(p, "LOST", 4) == 0) {
        t->lost += le(b + 8, 8);
    } else if (memcmp(p, "END ", 4) == 0) {
        t->ended = 1;
        t->endReason = (unsigned)le(b, 4);
        t->endTaken = le(b + 8, 8);
        t->endLost = le(b + 16, 8);
    }
    return 8 + length;
}

int acqReadStream(int port, const char *path, int stopAfterMs, struct AcqTally *t, AcqDataSeen seen,
                  void *ctx, char *why) {
    memset(t, 0, sizeof *t);
    int fd = connectTo(port);
    if (fd < 0) {
        snprintf(why, 256, "no connection to port %d", port);
        return -1;
    }
    char request[512];
    int len = snprintf(request, sizeof request, "GET /%s HTTP/1.1", path);
    if (send(fd, request, (size_t)len, MSG_NOSIGNAL) != len) {
        snprintf(why, 256, "the request could not be sent");
        close(fd);
        return -1;
    }
    size_t cap = 1 << 20, have = 0;
    unsigned char *buf = malloc(cap);
    int headDone = 0, stopped = 0;
    int64_t stopAt = stopAfterMs > 0 ? monoMs() + stopAfterMs : 0;
    snprintf(why, 256, "the stream broke off");
    while (!t->ended) {
        if (stopAt && !stopped && monoMs() >= stopAt) {
            stopped = send(fd, "stop\n", 5, MSG_NOSIGNAL) == 5;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf + have, cap - have, 0);
        if (n <= 0) break;
        have += (size_t)n;
        size_t at = 0;
        if (!headDone) {
            /* "HTTP/1.0 200 OK\n\n" and the status token "0\n\n" */
            if (have < 20) continue;
            if (memcmp(buf, "HTTP/1.0 200 OK\n\n0\n\n", 20) != 0) {
                snprintf(why, 256, "refused: %.*s", (int)(have > 200 ? 200 : have), (char *)buf);
                break;
            }
            headDone = 1;
            at = 20;
        }
        for (size_t used; (used = takeRecord(buf + at, have - at, t, seen, ctx)) > 0;) at += used;
        memmove(buf, buf + at, have - at);
        have -= at;
    }
    free(buf);
    close(fd);
    return t->ended ? 0 : -1;
}
