// Private declarations shared by the entry of libsorrel and its interface functions.
#ifndef SORREL_H
#define SORREL_H

#include <wchar.h>

#define SORREL_EXPORT __attribute__((visibility("default")))
#define SORREL_LOCAL __attribute__((visibility("hidden")))

extern "C" {

// Called by the host once per script function named at registration; registers that function.
SORREL_EXPORT int libsorrel_(wchar_t *name);

// Interface function of "confbd": fname is the name it was called under.
SORREL_LOCAL int intconfboard(char *fname, int fnameLen);

// The host's context of the script call in progress: the host's gateway routine does not hand
// it on to the interface function, so the entry keeps it here for the duration of the call.
SORREL_LOCAL extern void *sorrelCallContext;
}

#endif  // SORREL_H
