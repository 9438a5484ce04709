// The HTTP port's timed acquisition, /api/acquire?channels=0/0,0/1&rate=1000&range=0&samples=0:
// the query read as the main port reads comedi_acquire, the acquisition started on device 0,
// and its stream, whose body is the stream alone.
#pragma once

#include <memory>
#include <string>

#include "acquire_stream.h"

// The stream of the acquisition the query asks for, or null with the refusal's status code (400
// parameters, 409 a subdevice that acquires, 503 a device that cannot be opened) and its text.
std::unique_ptr<AcquisitionStream> httpAcquire(const std::string &query, const char *client,
                                               int &code, std::string &why);
