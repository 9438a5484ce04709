// One budget of descriptors for the connections of both ports, and what is done when descriptors
// run out all the same (a limit lowered under the running server, a request's files): the waiting
// connection is closed unanswered with a spare descriptor, and the shortage is said once.
#pragma once

#include <cstddef>

// The two ports that take connections.
enum class PortKind { Protocol, Http };

// Descriptors kept below the process's limit for the server's own files, the programs it starts,
// the spare descriptor and the listeners: the connections of both ports together stay under it.
constexpr std::size_t kReservedDescriptors = 32;
// Protocol connections open at once at most, however high the limit.
constexpr std::size_t kMaxProtocolConnections = 1024;
// While the HTTP port is on, this many connection slots (at most a quarter of the budget) are
// kept for it alone, so that the page and the metrics stay reachable while protocol clients take
// everything else.
constexpr std::size_t kHttpShare = 8;

// Sizes the budget from the descriptor limit (RLIMIT_NOFILE) at start and opens the spare
// descriptor.
void budgetStart(bool httpPortOn);

// Whether a connection of `port` may be taken now. A port stops accepting while there is no room
// (its connections wait in the listen queue) or, where it accepts anyway, closes what it accepted.
bool budgetRoom(PortKind port);
// Takes a slot for a connection of `port` that has just been accepted; false, counted in
// stats.overBudget, when there is no room: the caller closes the connection at once.
bool budgetTake(PortKind port);
// Gives the slot of a connection of `port` back when the connection is closed.
void budgetRelease(PortKind port);

std::size_t budgetInUse(PortKind port);
std::size_t budgetCapacity();

// Accepting on the non-blocking listenFd failed with EMFILE or ENFILE (err; any other error is
// left to the caller, and false returned). The connection waiting first is taken with the spare
// descriptor and closed, so that the listener does not stay readable (a busy loop) nor the client
// wait; that is counted in stats.closedUnanswered and the shortage said once per episode. True
// when accepting on that listener must pause a moment: nothing could be taken, or the spare
// descriptor could not be had again.
bool acceptOutOfDescriptors(int listenFd, int err);

// Descriptors ran out elsewhere (`what` failed with err): counted when a connection was closed
// for it, and said once per episode.
void shortOfDescriptors(const char *what, int err, bool closedOne);
// True during a shortage episode: from the first connection closed for lack of descriptors until
// descriptorsAgain().
bool descriptorsShort();
// A request could start again: ends the episode with the line that counts its connections.
void descriptorsAgain();
