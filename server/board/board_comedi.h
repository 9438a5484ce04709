// The comedilib backend, and the library's unit conversions and error texts that every backend
// shares.
#pragma once

#include "board.h"

// The real library on the real device files.
extern const Board comediBoard;

// The library's text for an error number.
const char *boardErrorText(int errnum);

// The library's own unit conversions, whichever backend holds the device.
double boardToPhys(Sample data, const BoardRange &range, Sample maxdata);
Sample boardFromPhys(double value, const BoardRange &range, Sample maxdata);
