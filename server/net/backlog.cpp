// The length of the listen queue the server asks for.
#include "backlog.h"

#include <sys/socket.h>

#include <climits>
#include <cstdio>

int systemListenBacklog() {
    int backlog = SOMAXCONN;
    if (FILE *f = fopen("/proc/sys/net/core/somaxconn", "re")) {
        long value = 0;
        if (fscanf(f, "%ld", &value) == 1 && value > 0) backlog = value > INT_MAX ? INT_MAX : static_cast<int>(value);
        fclose(f);
    }
    return backlog;
}
