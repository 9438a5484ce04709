// Deadlines of the client's exchanges: how long one exchange may take, and waiting on or writing
// to a socket for no longer than what is left of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>

namespace questa {

// A point on the monotonic clock, in milliseconds.
using Deadline = long long;

// Now on that clock.
Deadline nowMs();

// The exchange time in milliseconds: set by questaSetTimeout, else QUESTA_TIMEOUT_MS, else 5000.
int exchangeTimeoutMs();

// The deadline of an exchange starting now.
Deadline newDeadline();
// Lets the socket of a new connection carry its exchange's deadline into the send and receive.
void keepDeadline(int sockfd, Deadline deadline);
// Drops the deadline kept for sockfd (its socket is closed before its exchange began).
void forgetDeadline(int sockfd);
// Names the socket of a deadline kept for sockfd (its inode), once its request has gone out.
void confirmDeadline(int sockfd);
// The deadline of the exchange on sockfd; a socket this library did not connect, or one whose
// exchange it no longer knows, gets a fresh one.
Deadline exchangeDeadline(int sockfd);

// Waits until sockfd is ready for events or the deadline passes. False with errno set
// (ETIMEDOUT past the deadline) when it is not ready.
bool waitReady(int sockfd, short events, Deadline deadline);

// As the deadline of sendAll: the exchange deadline of the socket, looked up only when the send
// has to wait (a request goes out right after connect, with room in the socket).
constexpr Deadline kSocketsOwnDeadline = 0;

// Writes all of text, waiting for room only when the socket is full; never raises SIGPIPE. The
// count written, or -1 with errno set (ETIMEDOUT past the deadline).
ssize_t sendAll(int sockfd, const char *text, size_t len, Deadline deadline);

}  // namespace questa
