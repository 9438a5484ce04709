// How a running server ends when it cannot go on.
#include "lifecycle.h"

#include <cstdlib>

// exit(), not _exit(): the handlers that the reply writer and the traffic log registered send
// the replies and write the records they hold.
void endServer(int status) { std::exit(status); }
