// Connections per peer address, over both ports together, against --max-connections-per-peer: one
// machine cannot take the connections that everyone else needs.
#pragma once

#include <cstddef>

#include "fd.h"

// Counts a new connection of the peer whose address text (peerAddressText) is `address`; false
// when the peer has as many open as it may: the caller then closes the connection unanswered.
// A refusal is counted in stats.overPeerLimit and said once per episode of the peer (from its
// first refusal until it has no connection left, when the count of the episode is said).
bool peerTake(const char *address);
// A connection that peerTake counted has ended.
void peerRelease(const char *address);
// Connections the peer has open now.
std::size_t peerConnections(const char *address);
// Closes a connection refused at accept with a reset: no closing handshake, and no TIME_WAIT left
// on the server for each connection of a peer that keeps coming back.
void closeRefused(Fd fd);
