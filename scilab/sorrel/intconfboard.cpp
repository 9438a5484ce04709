// Interface function of the script function "confbd": takes the five string arguments from the
// host, runs the board configuration client and hands its two message texts back as results,
// and, when a third result is asked for, the outcome: 0 configured, 1 a program failed (or the
// server refused), -1 no server answered.
#include <questa.h>

#include <cstdlib>
#include <cstring>

#include "sorrel.h"

extern "C" {
#include <Scierror.h>
#include <api_scilab.h>
}

namespace {

constexpr int kArgumentCount = 5;
constexpr int kTypeErrorCode = 814;
constexpr int kApiErrorCode = 999;

// io and irq left out by a call with three or four arguments go to the server as "left out".
const char kLeftOut[] = " ";

// The argument strings as the host copied them out, released when the call ends.
struct ArgumentCopies {
    char *text[kArgumentCount] = {};
    ArgumentCopies() = default;
    ArgumentCopies(const ArgumentCopies &) = delete;
    ArgumentCopies &operator=(const ArgumentCopies &) = delete;
    ~ArgumentCopies() {
        for (char *t : text) {
            if (t != nullptr) freeAllocatedSingleString(t);
        }
    }
    const char *orLeftOut(int index) const { return text[index] ? text[index] : kLeftOut; }
};

// The two message texts that confboard allocates for its caller.
struct Messages {
    char *recvModprobe = nullptr;
    int modprobeLen = 0;
    char *recvConfig = nullptr;
    int configLen = 0;
    Messages() = default;
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;
    ~Messages() {
        free(recvModprobe);
        free(recvConfig);
    }
};

// Arguments 1 and 5 have their own wording, with two blanks before "string".
const char *typeErrorFormat(int position) {
    return (position == 1 || position == kArgumentCount) ? "%s: expecting a  string"
                                                         : "%s: expecting a string";
}

// Tests argument `position` for a string and copies it out. Every refusal raises its own
// script error: the host's API reports none by itself.
bool fetchString(void *ctx, char *fname, int position, char **copy) {
    int *address = nullptr;
    SciErr err = getVarAddressFromPosition(ctx, position, &address);
    if (err.iErr != 0) {
        Scierror(kApiErrorCode, "%s: Cannot read input argument #%d.\n", fname, position);
        return false;
    }
    int type = 0;
    err = getVarType(ctx, address, &type);
    if (err.iErr != 0 || type != sci_strings) {
        Scierror(kTypeErrorCode, typeErrorFormat(position), fname);
        return false;
    }
    if (getAllocatedSingleString(ctx, address, copy) != 0 || *copy == nullptr) {
        *copy = nullptr;
        Scierror(kApiErrorCode,
                 "%s: Wrong size for input argument #%d: A single string expected.\n", fname,
                 position);
        return false;
    }
    return true;
}

// An option of exactly one space is left out; an empty one carries nothing either.
bool optionGiven(const char *option) {
    return *option != '\0' && strcmp(option, " ") != 0;
}

bool createResult(void *ctx, char *fname, int variable, const char *text) {
    if (createSingleString(ctx, variable, text ? text : "") == 0) return true;
    Scierror(kApiErrorCode, "%s: Cannot create output argument #%d.\n", fname,
             variable - nbInputArgument(ctx));
    return false;
}

}  // namespace

extern "C" int intconfboard(char *fname, int /*fnameLen*/) {
    void *const ctx = sorrelCallContext;
    if (checkInputArgument(ctx, 3, kArgumentCount) == 0) return 0;
    if (checkOutputArgument(ctx, 2, 3) == 0) return 0;

    // One argument at a time: a wrong third argument is reported after the first two are copied.
    const int given = nbInputArgument(ctx);
    ArgumentCopies args;
    for (int position = 1; position <= given; ++position) {
        if (!fetchString(ctx, fname, position, &args.text[position - 1])) return 0;
    }

    const char *varip = args.text[0];
    const char *varacq = args.text[1];
    const char *vardev = args.text[2];
    const char *vario = args.orLeftOut(3);
    const char *varirq = args.orLeftOut(4);
    // comedi_config reads its options by position: an IRQ alone would be taken for the I/O base.
    if (optionGiven(varirq) && !optionGiven(vario)) {
        Scierror(kApiErrorCode,
                 "%s: an IRQ needs the I/O base before it: give io too (comedi_config reads its "
                 "options in order, io,irq).\n",
                 fname);
        return 0;
    }
    Messages msgs;
    int outcome = questaConfboard(varip, varacq, vardev, vario, varirq, &msgs.recvModprobe,
                                  &msgs.modprobeLen, &msgs.recvConfig, &msgs.configLen);

    // The results go after the arguments, whatever their number.
    const int modprobeVar = given + 1;
    const int configVar = given + 2;
    if (!createResult(ctx, fname, modprobeVar, msgs.recvModprobe)) return 0;
    if (!createResult(ctx, fname, configVar, msgs.recvConfig)) return 0;
    AssignOutputVariable(ctx, 1) = modprobeVar;
    AssignOutputVariable(ctx, 2) = configVar;
    if (nbOutputArgument(ctx) == 3) {
        const int statusVar = given + 3;
        if (createScalarDouble(ctx, statusVar, outcome) != 0) {
            Scierror(kApiErrorCode, "%s: Cannot create output argument #3.\n", fname);
            return 0;
        }
        AssignOutputVariable(ctx, 3) = statusVar;
    }
    returnArguments(ctx);
    return 0;
}
