// Program starter of the set-up commands, and the descriptors their child processes hand on.
#pragma once

// In the child: descriptor 0 on /dev/null, 1 and 2 on the connection, and every other
// descriptor marked close-on-exec, so the program inherits the connection and nothing else.
// SIGPIPE stays ignored: a program whose client has gone gets EPIPE and finishes its work.
void attachToConnection(int sock);

// Program starter: 1 when args[2] is null, -1 when the program could not be started.
int execCmd(const char *path, char *const args[]);
