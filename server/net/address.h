// Address part of a socket address; the same code serves the server and the client library.
#pragma once

#include <sys/socket.h>

// The IPv4 address field for AF_INET, the IPv6 field otherwise.
extern "C" void *getInAddr(struct sockaddr *sa);
