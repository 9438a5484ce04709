// Set-up commands: until they land, a recognised name runs nothing.
#include "executor.h"

void opModprobe(Request &) {}
void opConfig(Request &) {}
