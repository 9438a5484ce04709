// Listening socket: bound to the server's port on the wildcard address of the first family that
// binds.
#pragma once

// A socket bound to the configured port, not yet listening; -1 after its own message has been
// printed.
int getLocalSocket();
