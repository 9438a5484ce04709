// The main port's timed acquisition, comedi_acquire: its parameters read and checked, the
// acquisition started, and the stream left to the serving loop.
#pragma once

#include "request.h"

// comedi_acquire/device/subdevice/channels/range/rate/samples: Streaming with the stream in
// rq.pending, or Done after a refusal.
Outcome opAcquire(Request &rq);
