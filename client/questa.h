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

/* Connects to the server. host is a name, an IPv4 or IPv6 address, "host:port" or
 * "[IPv6-address]:port"; without a port, 3490 is used. Returns the socket, or -1. */
QUESTA_API int connectToServer(const char *host);

/* Sends "GET /" path " HTTP/1.1" in one write. The path may be of any length: the request is
 * sized to it. Ends the process with status 1 when the write fails. Returns the byte count. */
QUESTA_API int clientSender(int sockfd, const char *path);

/* Reads the reply until the server closes the connection into reply (QUESTA_BUFFER_SIZE bytes,
 * zero-filled first). At most 1023 characters are kept: when more arrives, the framed reply
 * (from its status line on) if one arrived, otherwise the first 1023 characters.
 * Returns 1 when something arrived, 0 when the server closed without sending, -1 on a failed
 * read. */
QUESTA_API int clientReceiver(int sockfd, char *reply);

/* Splits a reply into status and message text (msg: QUESTA_BUFFER_SIZE bytes). Returns the
 * status, 0 for a text without "HTTP" (all of it then being the message), -1 for "HTTP"
 * without a following line feed. */
QUESTA_API int checkCmdStatus(const char *reply, char *msg);

/* Address part of a socket address: IPv4 field for AF_INET, IPv6 field otherwise. */
QUESTA_API void *getInAddr(struct sockaddr *sa);

/* Request builders. Each zero-fills buf (QUESTA_BUFFER_SIZE bytes) and writes one request
 * path; a path longer than 1023 characters is cut at the end of the buffer. */
QUESTA_API int remoteComediOpen(const char *device, char *buf);
QUESTA_API void remoteComediGetMaxdata(const char *device, const char *subdevice,
                                       const char *channel, char *buf);
QUESTA_API void remoteComediGetRange(const char *device, const char *subdevice,
                                     const char *channel, const char *range, char *buf);
QUESTA_API void remoteComediDataRead(const char *device, const char *subdevice,
                                     const char *channel, const char *range, char *buf);
QUESTA_API void remoteComediToPhys(const char *data, const char *maxdata, char *buf);
QUESTA_API int remoteModprobe(const char *board, char *buf);
/* io or irq given as exactly one space is left out. */
QUESTA_API void remoteComediConfig(const char *device, const char *board, const char *io,
                                   const char *irq, char *buf);

/* Loads the board's module and configures its device file on the server, each on its own
 * connection. The two message texts are allocated here; the caller frees them. */
QUESTA_API void confboard(const char *host, const char *board, const char *device,
                          const char *io, const char *irq, char **modprobeMsg,
                          int *modprobeLen, char **configMsg, int *configLen);

#ifdef __cplusplus
}
#endif

#endif /* QUESTA_H */
