// What code beside the session's own file may use of a session: its host, its message and its
// count of connections.
#pragma once

#include "questa.h"

namespace questa {

const char *sessionHost(const QuestaSession *session);
// Keeps text as the session's message (at most 1023 characters) and returns status.
int sessionFinish(QuestaSession *session, int status, const char *text);
void sessionCountConnection(QuestaSession *session);

}  // namespace questa
