// Sizes of the wire protocol that several server modules share.
#pragma once

// Number of entries of the parameter list and size of the request buffer: a request is at most
// kBufferSize - 1 characters.
constexpr int kParamCount = 10;
constexpr int kBufferSize = 1024;

// A request with a header block is read whole up to this many bytes, so that its headers are
// seen wherever they stand; its tokens and IN record still come from the first kBufferSize - 1.
constexpr int kHeaderBlockSize = 8192;
// A connection's request buffer: that and a terminator.
constexpr int kRequestBufferSize = kHeaderBlockSize + 1;
