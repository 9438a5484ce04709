// The HTTP port for people and monitoring (--http-port): the live page, /metrics, /api/status,
// /api/board and the sample stream /api/stream. It is served by the same event loop as the
// protocol, never writes to the board, and reads it only between protocol requests.
#pragma once

#include <cstdint>

struct HttpPort;

// Binds the port (the server ends with status 1 when it cannot) and registers it with epollFd.
HttpPort *httpStart(int epollFd);

// Whether an epoll event's data pointer belongs to the HTTP port, and its handling.
bool httpOwns(const HttpPort *port, const void *tag);
void httpEvent(HttpPort *port, void *tag, std::uint32_t events, std::int64_t nowMs);

// Deadlines and stream ticks: when the port next needs the loop, and the work due by now.
std::int64_t httpNextWakeMs(const HttpPort *port);
void httpTimers(HttpPort *port, std::int64_t nowMs);
