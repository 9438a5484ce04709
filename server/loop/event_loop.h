// The serving loop.
#pragma once

// Opens the traffic log, binds, listens and serves for ever; returns the exit status (1) only
// when the server cannot start.
int serve();
