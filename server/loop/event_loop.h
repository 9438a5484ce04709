// The serving loop.
#pragma once

// Opens the traffic log, binds, listens and serves for ever.
[[noreturn]] void serve();
