// Connections per peer address, over both ports together, against --max-connections-per-peer: one
// machine cannot take the connections that everyone else needs.
#pragma once

#include <cstddef>

// Counts a new connection of the peer whose address text (peerAddressText) is `address`; false
// when the peer has as many open as it may: the caller then closes the connection unanswered.
// A refusal is counted in stats.overPeerLimit and said once per episode of the peer (from its
// first refusal until it has no connection left, when the count of the episode is said).
bool peerTake(const char *address);
// A connection that peerTake counted has ended.
void peerRelease(const char *address);
// Connections the peer has open now.
std::size_t peerConnections(const char *address);
