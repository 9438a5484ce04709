// Numeric request parameters, read strictly: the whole token, within range. A token that is not
// one gets a failure reply that names the parameter, and the operation goes no further.
#pragma once

#include <cstdint>

#include "request.h"

// An integer in 32 bits, signed or unsigned (-2147483648 to 4294967295), kept in the 32 bits:
// a sample printed with "%d" as -1 reads back as 4294967295.
bool intParam(Request &rq, int pos, const char *name, std::uint32_t &out);

// A real number in decimal notation (digits, an optional fraction and exponent), finite.
bool realParam(Request &rq, int pos, const char *name, double &out);

// The checks alone, for a token's text.
bool parseInt32(const char *text, std::uint32_t &out);
bool parseReal(const char *text, double &out);
