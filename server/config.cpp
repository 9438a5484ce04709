// The server's settings, filled from the command line before serving starts.
#include "config.h"

ServerConfig serverConfig;
