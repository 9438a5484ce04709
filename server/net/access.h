// Who may use the server: the peer allowlist and the text form of a peer's address.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "settings.h"

// Adds the comma-separated entries of text (IPv4 or IPv6 addresses, with or without a prefix
// length, or "localhost") to out; false with why naming the first bad entry, out unchanged.
bool parseAllowList(const char *text, std::vector<AllowEntry> &out, std::string &why);

// True when the peer is served: no allowlist, or an entry covers its address. An IPv4 peer of
// an IPv6 socket is matched as the IPv4 address it is.
bool peerAllowed(const struct sockaddr_storage &peer, const std::vector<AllowEntry> &allow);

// The peer's address as the console and the log show it: dotted IPv4 (also for an IPv4 peer of
// an IPv6 socket), IPv6 text otherwise.
void peerAddressText(const struct sockaddr_storage &peer, char out[INET6_ADDRSTRLEN]);

// An entry as --check-config prints it: "10.0.0.0/8", "::1/128".
std::string allowEntryText(const AllowEntry &entry);
