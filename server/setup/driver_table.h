// Driver table lookup: board name to kernel module name or configuration model name.
#pragma once

// Looks boardName up in "comedi-driver.conf" for option "driver" (module) or "model"; the name,
// or an empty text, goes to driverModelName (maxLineSize bytes). Ends the server with 13 when the
// table cannot be used.
void getDriverName(const char *boardName, int maxLineSize, const char *option,
                   char *driverModelName);
