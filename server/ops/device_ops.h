// The device operations: opening, analog samples and conversions, digital lines, the board's
// description. Each answers its request through reply() and its refusals.
#pragma once

#include "request.h"

void opOpen(Request &rq);
void opDataRead(Request &rq);
void opDataWrite(Request &rq);
void opGetMaxdata(Request &rq);
void opGetRange(Request &rq);
void opToPhys(Request &rq);
void opFromPhys(Request &rq);
void opDioRead(Request &rq);
void opDioWrite(Request &rq);
void opDioConfig(Request &rq);
void opGetNSubdevices(Request &rq);
void opDataReadPhys(Request &rq);
void opDataWritePhys(Request &rq);
void opBoardInfo(Request &rq);
