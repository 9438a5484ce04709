// The server's module functions, as each module offers them to the others.
#pragma once

#include <sys/socket.h>

#include <cstdio>

// Number of entries of the parameter list and size of the request buffer.
constexpr int kParamCount = 10;
constexpr int kBufferSize = 1024;

extern const char *const htmlHeader;  // "HTTP/1.0 200 OK\n\n"

// Listener: a socket bound to the configured port on the wildcard address, not yet
// listening; -1 after its own message has been printed.
int getLocalSocket();

// Address part of a socket address (IPv4 field for AF_INET, IPv6 field otherwise).
extern "C" void *getInAddr(struct sockaddr *sa);

// Request reader: 0 with the request text in buff (at most lim - 1 characters), -1 when a
// read failed.
int getClientData(int newSockfd, char *buff, int lim);

// Tokeniser: the token count (3 to lim) or -1, -2, -3 for a rejected request.
int parser(char *buffer, int lim, char **par);

// Executor: carries one accepted request out and leaves the connection closed. Entries of par
// past the request's token count are null.
void execComedi(int newSockfd, char **par);

// Reply writer: header, status token and message in one write, OUT record, close.
int sendMsg(const char *onStatus, const char *msg, int sock, int size);
void nullDev(const char *onSignal, int socket);

// Driver table lookup ("driver" or "model"); ends the server with 13 when the file is missing.
void getDriverName(const char *boardName, int maxLineSize, const char *option,
                   char *driverModelName);

// Program starter: 1 when args[2] is null, -1 when the program could not be started.
int execCmd(const char *path, char *const args[]);

// Decimal text of n into s (12 bytes always suffice).
void itoa(int n, char *s);
void reverse(char *s);

// The serving loop: opens the traffic log, binds, listens and serves for ever.
[[noreturn]] void serve();
