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
 * and "client: connected to %s" on standard output, failures on standard error. Ends the process
 * with status 1 when SO_LINGER cannot be set on the socket. */
QUESTA_API int connectToServer(const char *host);

/* Sends "GET /" path " HTTP/1.1" on the socket, nothing more. A path of any length goes out whole
 * (the request is sized to it, and a short write is continued); note that the server reads at most
 * 1023 bytes of a request. Returns the number of bytes sent. Ends the process with status 1 when
 * the write fails (a closed peer included: no SIGPIPE is raised) or memory runs out. */
QUESTA_API int clientSender(int sockfd, const char *path);

/* Reads the reply until the server closes the connection. reply must have QUESTA_BUFFER_SIZE
 * bytes; it is zero-filled first and receives at most 1023 characters: everything when no more
 * arrived, otherwise the framed reply (from its status line "HTTP/1.0 200 OK" on) if one arrived,
 * else the first 1023 characters. Returns 1 when something arrived, 0 when the server closed
 * without sending anything, -1 when the first read failed (reported through perror "read"). A
 * read that fails after data has arrived is reported the same way and ends the reply there. */
QUESTA_API int clientReceiver(int sockfd, char *reply);

/* Splits a reply into status and message text. msg must have QUESTA_BUFFER_SIZE bytes; it is
 * zero-filled first. Status and message are read after the line feed that ends the status line
 * (the first line feed after "HTTP"): the status 2 bytes after it, the message from 5 bytes after
 * it to the next line feed, at most 1023 characters. Returns the status (0 success, 1 failure),
 * 0 for a text without "HTTP" (all of it, up to 1023 characters, then being the message), or -1
 * for "HTTP" without a following line feed. */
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
/* io or irq given as exactly one space is left out; the "/" after the board is always written,
 * so io left out and irq given makes comedi_config/-v/DEVICE/BOARD//IRQ. */
QUESTA_API void remoteComediConfig(const char *device, const char *board, const char *io,
                                   const char *irq, char *buf);

/* Loads the board's kernel module and then configures its device file on the server, each on
 * its own connection; the second request is sent whatever the first gave. The two message texts
 * (at most 1023 characters each) are allocated here and stored into *modprobeMsg and *configMsg;
 * the caller frees them. Their lengths go to *modprobeLen and *configLen; an exchange without a
 * parsed reply leaves an empty text of length 0. All four pointers are required. Prints progress
 * lines on standard output. Ends the process with status 1 on a reply with "HTTP" but no line
 * feed, or when memory runs out. */
QUESTA_API void confboard(const char *host, const char *board, const char *device, const char *io,
                          const char *irq, char **modprobeMsg, int *modprobeLen, char **configMsg,
                          int *configLen);

#ifdef __cplusplus
}
#endif

#endif /* QUESTA_H */
