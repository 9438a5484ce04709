// morva-bench's attack phase: a plain client's latency on another loopback address while a hostile
// peer does its worst to the main port, with the server's processor time and memory.
#pragma once

#include <string>

// Runs each attack against a morva of its own (morvaPath, started in a directory under
// workdir), a plain client measuring meanwhile from 127.0.0.2; prints one row per attack.
// seconds: how long each attack and its quiet baseline last. The number of failed exchanges of
// the plain client.
long attackPhase(const std::string &morvaPath, const std::string &workdir, double seconds);
