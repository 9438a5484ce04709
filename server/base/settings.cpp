// The server's settings, filled from the command line before serving starts.
#include "settings.h"

Settings settings;
