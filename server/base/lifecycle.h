// How a running server ends when it cannot go on: the one place that ends the process outside
// the start-up path and main().
#pragma once

// Ends the server with status (13: one of its own files cannot be used, or no program can be
// started). Replies and records that wait to be written are written first.
[[noreturn]] void endServer(int status);
