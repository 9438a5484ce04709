// Listening sockets: by default one, bound to the server's port on the wildcard address of the
// first family that binds; with --listen, one for each address given.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

// A socket bound to the configured port, not yet listening; -1 after its own message has been
// printed.
int getLocalSocket();

// A port number from 0 to 65535 in decimal.
bool validPortText(const char *text);

// ADDRESS[:PORT] as --listen takes it: "*" (every address of both families), a dotted IPv4
// address, an IPv6 address in brackets ("[::1]", "[::]:3490") or bare without a port; false
// with why saying what is wrong.
bool parseListenAddress(const char *text, ListenAddress &out, std::string &why);

// Binds a socket for each of settings.listen (or, with none, the one of getLocalSocket), not yet
// listening. A port 0 is taken once: every listener that asks for it gets the port the first one
// was given. False, after a message naming the address, when one cannot be bound.
bool getListenSockets(std::vector<int> &fds);

// Sockets for the HTTP port on each address of settings.listen (their own ports aside), not yet
// listening; none when there is no --listen. False, after a message, when one cannot be bound.
bool getHttpListenSockets(const std::string &port, std::vector<int> &fds);

// The HTTP port's socket without --listen: every address of both families (IPv4 alone where the
// host has no IPv6), not yet listening; -1 with errno, and no message, when it cannot be bound.
int getHttpWildcardSocket(const std::string &port);

// The port a socket is bound to; -1 when it cannot be told.
int boundPort(int fd);

// "127.0.0.1:3490", "[::1]:3490": where a socket listens.
std::string boundAddressText(int fd);
