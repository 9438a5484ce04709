// Sizes of the wire protocol that several server modules share.
#pragma once

// Number of entries of the parameter list and size of the request buffer: a request is at most
// kBufferSize - 1 characters.
constexpr int kParamCount = 10;
constexpr int kBufferSize = 1024;
