// One libquesta session per server host, shared by every block and script call that names it.
#pragma once

#include <questa.h>

namespace morvablk {

// The session of host, opened on first use; every take is matched by a release. Null when
// memory runs out or the host text is too long.
QuestaSession *takeSession(const char *host);
void releaseSession(QuestaSession *session);

// The session of host kept for the script functions: taken once, held for the process.
QuestaSession *scriptSession(const char *host);

}  // namespace morvablk
