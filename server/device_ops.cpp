// Device operations: until the board layer lands, a recognised name runs nothing.
#include "executor.h"

void boardInit(bool) {}
void opOpen(Request &) {}
void opDataRead(Request &) {}
void opDataWrite(Request &) {}
void opGetMaxdata(Request &) {}
void opGetRange(Request &) {}
void opToPhys(Request &) {}
void opFromPhys(Request &) {}
void opDioRead(Request &) {}
void opDioWrite(Request &) {}
void opDioConfig(Request &) {}
void opGetNSubdevices(Request &) {}
