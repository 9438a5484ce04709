/* A minimal reader of an acquisition stream, in C: what a client of the stream needs and no
   more. It connects, sends the request, checks the reply's head and status, and walks the
   records, counting scans and losses and handing each DATA record's place to a callback. */
#ifndef MORVA_ACQUIRE_READER_H
#define MORVA_ACQUIRE_READER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AcqTally {
    unsigned channels, sampleBytes;
    uint64_t periodNs;
    int64_t t0UnixNs;
    uint64_t scans; /* scans received in DATA records */
    uint64_t lost;  /* scans the LOST records said were dropped */
    uint64_t gaps;  /* DATA records that did not start where they should have */
    int ended;      /* an END record came */
    unsigned endReason;
    uint64_t endTaken, endLost;
};

/* Called for every DATA record: its first scan, its scan count, and when it was received (ns
   since the Unix epoch). */
typedef void (*AcqDataSeen)(void *ctx, uint64_t first, uint32_t count, int64_t receivedUnixNs);

/* Reads the acquisition that `path` (comedi_acquire/...) asks for from 127.0.0.1:port until its
   END; after stopAfterMs (0: never) it sends "stop". 0 when the stream was read to its END, -1
   when the request failed or the stream broke off (reason in `why`, 256 bytes). */
int acqReadStream(int port, const char *path, int stopAfterMs, struct AcqTally *tally,
                  AcqDataSeen seen, void *ctx, char *why);

#ifdef __cplusplus
}
#endif

#endif
