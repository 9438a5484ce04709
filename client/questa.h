/* Client library for the morva acquisition server: transport, request builders and the
 * board configuration client. C ABI; usable from C and C++. */
#ifndef QUESTA_H
#define QUESTA_H

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUESTA_BUILD)
#define QUESTA_API __attribute__((visibility("default")))
#else
#define QUESTA_API
#endif

/* Size of every message buffer the caller passes (request path, raw reply, message text). */
#define QUESTA_BUFFER_SIZE 1024

/* Connects to a morva server and returns the connected socket, or -1 (callers treat 0 or less as
 * failure; a working socket is never descriptor 0). host is one of
 *   "name" or "192.0.2.7"      port 3490
 *   "fd00::2" (bare IPv6)       port 3490
 *   "name:4000", "192.0.2.7:4000" (exactly one colon)
 *   "[fd00::2]:4000", "[fd00::2]"
 * A port must be a number from 1 to 65535; a malformed host text is refused with a line on
 * standard error. Only the first address of the name is tried. Prints "client:Abrindo socket %d"
 * and "client: connected to %s" on standard output, failures on standard error.
 *
 * Deadlines: the connection starts an exchange whose connect, send and receive together have
 * the exchange time (questaSetTimeout); the returned socket carries that deadline into
 * clientSender and clientReceiver. A connection not made in time fails with "Connection timed
 * out". No function of this library ends the process or raises a signal: every failure is
 * reported on standard error and returned.
 *
 * Quiet mode: QUESTA_QUIET=1 in the environment silences the progress lines of the library
 * (and of the plug-ins built on it); failures are still reported on standard error. */
QUESTA_API int connectToServer(const char *host);

/* Sends "GET /" path " HTTP/1.1" on the socket, nothing more. A path of any length goes out whole
 * (the request is sized to it, and a short write is continued); note that the server reads at most
 * 1023 bytes of a request. Returns the number of bytes sent, or -1 when the write fails (a closed
 * peer included: no SIGPIPE is raised), the exchange's deadline passes, or memory runs out. */
QUESTA_API int clientSender(int sockfd, const char *path);

/* Reads the reply until the server closes the connection. reply must have QUESTA_BUFFER_SIZE
 * bytes; it is zero-filled first and receives at most 1023 characters: everything when no more
 * arrived, otherwise the framed reply (from its status line "HTTP/1.0 200 OK" on) if one arrived,
 * else the first 1023 characters. Returns 1 when the whole reply arrived, 0 when the server
 * closed without sending anything, -1 when a read failed, the exchange's deadline passed before
 * the server closed (also while data kept coming) or more than 16 MiB arrived (EMSGSIZE), each
 * reported through perror "read"; a reply cut short that way is no reply: the buffer is left
 * empty. */
QUESTA_API int clientReceiver(int sockfd, char *reply);

/* Splits a reply into status and message text. msg must have QUESTA_BUFFER_SIZE bytes; it is
 * zero-filled first. Status and message are read after the line feed that ends the status line
 * (the first line feed after "HTTP"): the status token 2 bytes after it (the status in decimal,
 * then two line feeds), the message from 5 bytes after it to the next line feed, at most 1023
 * characters. Returns the status (0 success, 1 failure), 0 for a text without "HTTP" (all of it,
 * up to 1023 characters, then being the message), or -1 for a malformed reply: "HTTP" without a
 * following line feed, or without a whole status token after it (a reply cut short, a status
 * that is no number); the message is then left empty. */
QUESTA_API int checkCmdStatus(const char *reply, char *msg);

/* Address part of a socket address: IPv4 field for AF_INET, IPv6 field otherwise. */
QUESTA_API void *getInAddr(struct sockaddr *sa);

/* Request builders. Each zero-fills buf (QUESTA_BUFFER_SIZE bytes) and writes one request path:
 * the function name, then the parameters separated by "/", copied as they are (a parameter that
 * holds "/" or a space reaches the server as several tokens). Nothing is ever written past the
 * buffer: a path longer than 1023 characters is cut there. remoteComediOpen and remoteModprobe
 * return 0. The paths:
 *   remoteComediOpen        comedi_open/DEVICE/
 *   remoteComediGetMaxdata  comedi_get_maxdata/DEVICE/SUBDEVICE/CHANNEL
 *   remoteComediGetRange    comedi_get_range/DEVICE/SUBDEVICE/CHANNEL/RANGE
 *   remoteComediDataRead    comedi_data_read/DEVICE/SUBDEVICE/CHANNEL/RANGE
 *   remoteComediToPhys      comedi_to_phys/DATA/MAXDATA
 *   remoteModprobe          comedi_modprobe/-v/BOARD/
 *   remoteComediConfig      comedi_config/-v/DEVICE/BOARD/IO/IRQ (below) */
QUESTA_API int remoteComediOpen(const char *device, char *buf);
QUESTA_API void remoteComediGetMaxdata(const char *device, const char *subdevice,
                                       const char *channel, char *buf);
QUESTA_API void remoteComediGetRange(const char *device, const char *subdevice, const char *channel,
                                     const char *range, char *buf);
QUESTA_API void remoteComediDataRead(const char *device, const char *subdevice, const char *channel,
                                     const char *range, char *buf);
QUESTA_API void remoteComediToPhys(const char *data, const char *maxdata, char *buf);
QUESTA_API int remoteModprobe(const char *board, char *buf);
/* io or irq given as exactly one space is left out. Both given travel as comedi_config's one
 * options argument, comedi_config/-v/DEVICE/BOARD/IO,IRQ; io alone as .../BOARD/IO; neither as
 * .../BOARD/. The "/" after the board is always written, so io left out and irq given makes
 * comedi_config/-v/DEVICE/BOARD//IRQ (which confboard refuses to send). */
QUESTA_API void remoteComediConfig(const char *device, const char *board, const char *io,
                                   const char *irq, char *buf);

/* Loads the board's kernel module and then configures its device file on the server, each on
 * its own connection; the second request is sent whatever the first gave. The two message texts
 * (at most 1023 characters each) are allocated here and stored into *modprobeMsg and *configMsg;
 * the caller frees them. Their lengths go to *modprobeLen and *configLen; an exchange without a
 * parsed reply leaves an empty text of length 0 (and when memory runs out both pointers are
 * null). All four pointers are required. Prints progress lines on standard output. An irq given
 * without io is refused before anything is sent: comedi_config reads its options in order. */
QUESTA_API void confboard(const char *host, const char *board, const char *device, const char *io,
                          const char *irq, char **modprobeMsg, int *modprobeLen, char **configMsg,
                          int *configLen);

/* confboard, telling what became of the set-up:
 *    0  both programs ran and the server replied success to both;
 *    1  the server answered, but a program failed or a request was refused;
 *   -1  no server answer for one of them at all (unreachable, no reply within the deadline,
 *       reply cut off or malformed), or memory ran out;
 *   -2  refused before anything was sent (an irq without io). */
QUESTA_API int questaConfboard(const char *host, const char *board, const char *device,
                               const char *io, const char *irq, char **modprobeMsg,
                               int *modprobeLen, char **configMsg, int *configLen);

/* Sets the time one exchange (connect, send, receive) may take in this process, in
 * milliseconds; past it the call fails as on a lost connection. 0 restores the default: the
 * environment variable QUESTA_TIMEOUT_MS when it holds a number of milliseconds, else 5000.
 * Returns 0, or -1 (with a line on standard error) for a negative value. */
QUESTA_API int questaSetTimeout(int milliseconds);

/* Sessions: one connection kept open for many requests (the server's keep-alive mode).
 *
 * A session is opened on a host text (as connectToServer takes it) and connects at its first
 * request. Each request goes out as "GET /path HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"; the
 * reply's length tells where it ends, and the connection stays open for the next one. Against a
 * server that answers such a request with a plain reply and closes (a server without sessions),
 * the session falls back to one connection per request, in the plain protocol, for the rest of
 * its life. A connection the server closed while the session was idle (its idle timeout) is
 * opened again once and the request sent again; a reply whose head says "Connection: close" (the
 * server's session cap) is taken and the next request opens a new connection.
 *
 * The device of every request is opened on the server (comedi_open) once per session before its
 * first request, and again after a new connection.
 *
 * Results: 0 the server replied success, 1 the server replied failure (its text is in
 * questaSessionMessage), -1 no reply (no connection, connection lost, deadline passed, malformed
 * reply, no memory; the reason is in questaSessionMessage). Every call has the exchange time
 * (questaSetTimeout) for all its requests together. Failures are not printed: the caller has the
 * text. A session is used by one thread at a time; distinct sessions are independent. */
typedef struct QuestaSession QuestaSession;

/* A new session on host (nothing is connected yet), or NULL when memory runs out or host is NULL
 * or longer than 1023 characters. */
QUESTA_API QuestaSession *questaSessionOpen(const char *host);

/* Closes the connection and frees the session. NULL is ignored. */
QUESTA_API void questaSessionClose(QuestaSession *session);

/* The message text of the last request: the server's message, or why there was no reply. */
QUESTA_API const char *questaSessionMessage(const QuestaSession *session);

/* 1 when the server keeps connections open, 0 when the session fell back to one connection per
 * request, -1 while no reply has told yet. */
QUESTA_API int questaSessionKeepsAlive(const QuestaSession *session);

/* Connections the session has opened so far. */
QUESTA_API int questaSessionConnections(const QuestaSession *session);

/* One request path (as the request builders make them), its status and message. msg, when not
 * NULL, receives the message (QUESTA_BUFFER_SIZE bytes, at most 1023 characters; multi-line
 * messages whole). No device is opened for it. */
QUESTA_API int questaSessionRequest(QuestaSession *session, const char *path, char *msg);

/* n requests sent together (pipelined) and answered in order. statuses[i] receives 0, 1 or -1
 * for request i and msgs (NULL, or n * QUESTA_BUFFER_SIZE bytes) its message at
 * msgs + i * QUESTA_BUFFER_SIZE. Returns 0 when every request was answered, else -1. */
QUESTA_API int questaSessionRequests(QuestaSession *session, int n, const char *const *paths,
                                     int *statuses, char *msgs);

/* Requests of one device (1 to 63, pipelined), with the device opened ahead of them when the
 * session has not opened it yet (or the server reports it closed). msgs is required. Returns the
 * worst status (-1, else 1 with the first failure's text as the message, else 0). */
QUESTA_API int questaSessionDeviceRequests(QuestaSession *session, int device, int n,
                                           const char *const *paths, int *statuses, char *msgs);

/* Outputs sent ahead: the n requests (1 to 32 writes of a value, which may be sent twice: a
 * connection lost before their replies sends them again) go out at once, and the call returns
 * without waiting for their replies; these are read with the session's next exchange, so that an
 * output and the input read after it cost one round trip. A failure among them is kept for tag
 * (any pointer the caller chooses, such as its own state) and returned by the next
 * questaSessionSendAhead or questaSessionAheadResult with that tag: its status (1 or -1), the
 * text in questaSessionMessage and, in *failedAt (when not NULL), the index of the failed
 * request. Where nothing can be sent ahead (no kept connection yet, a server without sessions,
 * a device not opened yet, an idle connection the server closed), the requests are made and
 * answered at once, as questaSessionDeviceRequests makes them. Returns 0, or the status of a
 * failure known now. */
QUESTA_API int questaSessionSendAhead(QuestaSession *session, const void *tag, int device, int n,
                                      const char *const *paths, int *failedAt);
/* Reads the replies to a batch sent ahead, if one is out, and returns the failure kept for tag
 * (0 when there is none), as questaSessionSendAhead does. */
QUESTA_API int questaSessionAheadResult(QuestaSession *session, const void *tag, int *failedAt);

/* Reads in the range's physical unit (comedi_data_read_phys; a sample on the rails reads as the
 * range's limit) and writes a physical value (comedi_data_write_phys). */
QUESTA_API int questaSessionReadPhys(QuestaSession *session, int device, int subdevice,
                                     int channel, int range, double *value);
QUESTA_API int questaSessionWritePhys(QuestaSession *session, int device, int subdevice,
                                      int channel, int range, double value);
/* Several channels of one subdevice and range in one pipelined exchange; values[i] for
 * channels[i]. Returns the worst status: -1, else 1 (the first failure's text is the message),
 * else 0. */
QUESTA_API int questaSessionReadPhysMany(QuestaSession *session, int device, int subdevice,
                                         int n, const int *channels, int range, double *values);
/* Raw samples (comedi_data_read, comedi_data_write). */
QUESTA_API int questaSessionReadRaw(QuestaSession *session, int device, int subdevice,
                                    int channel, int range, long *sample);
QUESTA_API int questaSessionWriteRaw(QuestaSession *session, int device, int subdevice,
                                     int channel, int range, long sample);
/* Digital lines (comedi_dio_read, comedi_dio_write); bit is 0 or 1. */
QUESTA_API int questaSessionDioRead(QuestaSession *session, int device, int subdevice, int line,
                                    int *bit);
QUESTA_API int questaSessionDioWrite(QuestaSession *session, int device, int subdevice, int line,
                                     int bit);
/* The board description (comedi_board_info): text receives QUESTA_BUFFER_SIZE bytes, the
 * message's lines separated by line feeds. */
QUESTA_API int questaSessionBoardInfo(QuestaSession *session, int device, char *text);

/* Timed acquisition: the server samples 1 to 16 channels of one analog-input subdevice on the
 * board's clock and sends every sample in a binary stream (docs/acquisition.md). The functions
 * below ask for one on a connection of its own, so the session's kept connection stays free: a
 * callback may make other requests on the same session (write an output, read a digital line)
 * while the acquisition runs.
 *
 * Results, as for every session call: 0 the acquisition ended as asked (done, or stopped by the
 * callback), 1 the server refused it or ended it early (overrun, device error), its text in
 * questaSessionMessage, -1 no stream (no connection, a reply or stream that breaks the format,
 * connection lost, deadline passed; the reason in questaSessionMessage). Scans lost on the way
 * (the server's ring overflowed because the stream was read too slowly) never end the call: they
 * are counted in QuestaAcquisition.lost, named in the message, and marked in the buffers below.
 *
 * Deadlines: the reply and the stream's header must come within the exchange time
 * (questaSetTimeout) of the call; after that, each record of the stream must come whole within
 * the exchange time of the one before (the server sends one at least every 10 ms), time spent in
 * the callback not counted; an acquisition of N samples must end within its own length
 * (N / rate) plus the exchange time; after a stop, the end record must come within the exchange
 * time. */
#define QUESTA_ACQUIRE_MAX_CHANNELS 16

/* What the stream's header said, and how the stream ended. */
typedef struct QuestaAcquisition {
    int device, subdevice, range;
    int channels;                                  /* K: the channels of a scan */
    int channelList[QUESTA_ACQUIRE_MAX_CHANNELS];  /* in the order of the samples of a scan */
    unsigned int maxdata;                          /* the largest sample value */
    int sampleBytes;                               /* 2 or 4 on the wire */
    int unit;                                      /* 0 volt, 1 milliampere, 2 none */
    double rangeMin, rangeMax;                     /* min + sample * (max - min) / maxdata */
    double rate;                                   /* scans per second the board set */
    double rateAsked;
    unsigned long long periodNs;                   /* between two scans, as the board counts */
    unsigned int convertPeriodNs;                  /* between two channels of a scan (0: none) */
    unsigned long long samplesAsked;               /* per channel; 0 continuous */
    long long t0Ns;                                /* time of scan 0, ns since 1970 (UTC) */
    /* Scan k was taken at t0Ns + k * periodNs. */
    unsigned long long received;                   /* scans handed to the caller */
    unsigned long long lost;                       /* scans the stream said were lost */
    unsigned long long taken;                      /* scans the board took in all (end record) */
    int endReason;                                 /* 0 done, 1 stopped, 2 overrun, 3 device
                                                      error, other values as sent; -1 no end */
} QuestaAcquisition;

/* N samples per channel (1 to 4294967295) of the n channels (1 to 16) of one subdevice and
 * range, at rate scans per second (the board sets the nearest rate it can make: info->rate).
 * values receives samples * n values in the range's unit, scan by scan (values[k * n + c] is
 * channel channels[c] of scan k); the scans of a gap are NaN. info (may be NULL) receives the
 * header and the end. The buffer keeps what arrived also when the call fails. */
QUESTA_API int questaSessionAcquire(QuestaSession *session, int device, int subdevice, int n,
                                    const int *channels, int range, double rate,
                                    unsigned long samples, double *values,
                                    QuestaAcquisition *info);
/* The same with the raw samples; the scans of a gap hold QUESTA_LOST_SAMPLE (above any maxdata
 * but that of a full 32-bit board: look at info->lost). */
#define QUESTA_LOST_SAMPLE 0xFFFFFFFFu
QUESTA_API int questaSessionAcquireRaw(QuestaSession *session, int device, int subdevice, int n,
                                       const int *channels, int range, double rate,
                                       unsigned long samples, unsigned int *raw,
                                       QuestaAcquisition *info);

/* A block of the stream handed to a callback: either scans (scans > 0: values and raw hold
 * scans * info->channels samples, scan by scan), or a gap (scans == 0: lost scans from first on
 * were dropped by the server). The pointers are valid during the call only. */
typedef struct QuestaAcquisitionBlock {
    unsigned long long first;  /* index of the block's first scan */
    unsigned int scans;
    unsigned long long lost;
    const double *values;      /* in the range's unit */
    const unsigned int *raw;
} QuestaAcquisitionBlock;

/* Called for each block in the order of its scans; info holds the header. Returns 0 to go on,
 * anything else to stop the acquisition: the server is told, and what it still sends up to its
 * end record is read but not handed over (info->taken counts it). */
typedef int (*QuestaAcquisitionCallback)(void *user, const QuestaAcquisition *info,
                                         const QuestaAcquisitionBlock *block);

/* A continuous acquisition (samples 0) or one of N samples per channel, handed over block by
 * block as it arrives. Returns as questaSessionAcquire does: 0 once the end record came (done, or
 * stopped by the callback). */
QUESTA_API int questaSessionAcquireStream(QuestaSession *session, int device, int subdevice, int n,
                                          const int *channels, int range, double rate,
                                          unsigned long samples,
                                          QuestaAcquisitionCallback callback, void *user,
                                          QuestaAcquisition *info);

#ifdef __cplusplus
}
#endif

#endif /* QUESTA_H */
