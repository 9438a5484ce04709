// Entry of libsorrel: the table of its script functions and their registration with the host.
#include <cstring>

#include "sorrel.h"

// addfunction.h uses the gateway types without including their header.
extern "C" {
#include <c_gateway_prototype.h>
}
extern "C" {
#include <Scierror.h>
#include <addfunction.h>
#include <sci_gateway.h>
}

// One script function: the host routine that runs it, its interface function, its name.
struct GatewayRow {
    int (*gateway)(char *fname, GatefuncS function);
    GatefuncS function;
    const char *name;
};

namespace {
const wchar_t kModuleName[] = L"libsorrel";
}  // namespace

extern "C" {

SORREL_LOCAL void *sorrelCallContext = nullptr;

SORREL_LOCAL extern const GatewayRow Tab[] = {
    {sci_gateway, intconfboard, "confbd"},
};

}  // extern "C"

namespace {

const GatewayRow *findRow(const char *name) {
    for (const GatewayRow &row : Tab) {
        if (strcmp(row.name, name) == 0) return &row;
    }
    return nullptr;
}

const GatewayRow *findRow(const wchar_t *name) {
    for (const GatewayRow &row : Tab) {
        // The table's names are plain ASCII, so they compare character by character.
        size_t i = 0;
        while (row.name[i] != '\0' && static_cast<wchar_t>(row.name[i]) == name[i]) ++i;
        if (row.name[i] == '\0' && name[i] == L'\0') return &row;
    }
    return nullptr;
}

// What the host calls for every script call of a registered name.
int runTableRow(char *fname, void *apiContext) {
    const GatewayRow *row = findRow(fname);
    if (row == nullptr) {
        Scierror(999, "%s: not a function of libsorrel.\n", fname);
        return 0;
    }
    sorrelCallContext = apiContext;
    row->gateway(const_cast<char *>(row->name), row->function);
    sorrelCallContext = nullptr;
    return 0;
}

}  // namespace

extern "C" int libsorrel_(wchar_t *name) {
    if (name == nullptr || findRow(name) == nullptr) return 1;
    addCStackFunction(name, runTableRow, kModuleName);
    return 0;
}
