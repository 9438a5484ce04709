// Connections per peer address, over both ports together.
#include "peer_limits.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "settings.h"
#include "stats.h"

namespace {

// Keeps one table of connection counts, keyed by address text. peerTake finds or creates the entry
// and raises its count unless the limit is reached; peerRelease lowers it and erases the entry at
// zero, which also ends the refusal episode. A refused connection must not be released, or it
// would free the slot of one still open.
struct Peer {
    std::size_t open = 0;
    std::uint64_t refused = 0;  // in the current episode
};

// Only peers with a connection open are kept: the table is as large as the connections at most.
std::unordered_map<std::string, Peer> peers;

}  // namespace

bool peerTake(const char *address) {
    Peer &peer = peers[address];
    std::size_t limit = static_cast<std::size_t>(settings.maxConnectionsPerPeer);
    // A limit of 0 means no limit. A new entry has nothing open, so it passes, and a refusal
    // cannot leave an entry without connections.
    if (limit == 0 || peer.open < limit) {
        peer.open++;
        return true;
    }
    stats.overPeerLimit++;
    if (peer.refused++ == 0)
        printf("morva: %s has %zu connections open, the most a peer may have: further ones are "
               "closed unanswered\n",
               address, peer.open);
    return false;
}

void peerRelease(const char *address) {
    auto found = peers.find(address);
    if (found == peers.end()) return;
    Peer &peer = found->second;
    if (peer.open > 0) peer.open--;
    if (peer.open > 0) return;
    if (peer.refused > 0)
        printf("morva: %s: %llu connections over the limit of %d per peer were closed "
               "unanswered\n",
               address, static_cast<unsigned long long>(peer.refused),
               settings.maxConnectionsPerPeer);
    peers.erase(found);
}

std::size_t peerConnections(const char *address) {
    auto found = peers.find(address);
    return found == peers.end() ? 0 : found->second.open;
}

void closeRefused(Fd fd) {
    // Must be set before fd goes out of scope, since that close sends the reset.
    const struct linger reset = {1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}
