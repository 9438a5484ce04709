// The script functions: one value read or written on a morva server from the console or a
// script, the board's description, and a timed acquisition. Device 0 of the server; every failure
// is an ordinary script error carrying the server's text.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host_sessions.h"
#include "host_text.h"
#include "quiet_by_default.h"

extern "C" {
#include <c_gateway_prototype.h>
}
extern "C" {
#include <Scierror.h>
#include <addfunction.h>
#include <api_scilab.h>
#include <sci_gateway.h>
#include <sciprint.h>
}

#define MORVA_BLOCK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kErrorCode = 999;
constexpr int kDevice = 0;

void *callContext = nullptr;

// The host text of argument 1, copied out; null (error raised) when it is not one string.
char *hostArgument(void *ctx, const char *fname) {
    int *address = nullptr;
    int type = 0;
    char *text = nullptr;
    if (getVarAddressFromPosition(ctx, 1, &address).iErr != 0 ||
        getVarType(ctx, address, &type).iErr != 0 || type != sci_strings ||
        getAllocatedSingleString(ctx, address, &text) != 0 || text == nullptr) {
        Scierror(kErrorCode, "%s: Wrong type for input argument #1: A single string expected.\n",
                 fname);
        return nullptr;
    }
    return text;
}

// A real scalar argument; whole numbers from 0 up when whole is set.
bool numberArgument(void *ctx, const char *fname, int position, bool whole, double &value) {
    int *address = nullptr;
    if (getVarAddressFromPosition(ctx, position, &address).iErr != 0 ||
        !isDoubleType(ctx, address) || !isScalar(ctx, address) || isVarComplex(ctx, address) ||
        getScalarDouble(ctx, address, &value) != 0) {
        Scierror(kErrorCode, "%s: Wrong type for input argument #%d: A real scalar expected.\n",
                 fname, position);
        return false;
    }
    if (whole && (!(value >= 0) || value > 2147483647.0 || std::floor(value) != value)) {
        Scierror(kErrorCode,
                 "%s: Wrong value for input argument #%d: A non-negative integer expected.\n",
                 fname, position);
        return false;
    }
    return true;
}

// The arguments after the host: `count` numbers, whole ones except a last real one if asked.
bool numbers(void *ctx, const char *fname, int count, bool lastReal, double *values) {
    for (int i = 0; i < count; ++i)
        if (!numberArgument(ctx, fname, i + 2, !(lastReal && i == count - 1), values[i]))
            return false;
    return true;
}

struct Host {
    char *text = nullptr;
    ~Host() {
        if (text != nullptr) freeAllocatedSingleString(text);
    }
};

QuestaSession *sessionFor(const char *fname, const char *host) {
    QuestaSession *s = morvablk::scriptSession(host);
    if (s == nullptr) Scierror(kErrorCode, "%s: no memory for a session to %s.\n", fname, host);
    return s;
}

// Raises the call's failure as a script error: the server's refusal, why no reply came, or what
// is wrong with the host text when no connection could be made at all.
bool succeeded(const char *fname, QuestaSession *s, const char *host, int rc) {
    if (rc == 0) return true;
    char hostWhy[512];
    if (rc < 0 && morvablk::hostTextProblem(host, hostWhy, sizeof hostWhy))
        Scierror(kErrorCode, "%s: no connection to %s: %s\n", fname, host, hostWhy);
    else if (rc < 0)
        Scierror(kErrorCode, "%s: no reply from %s: %s\n", fname, host, questaSessionMessage(s));
    else
        Scierror(kErrorCode, "%s: %s\n", fname, questaSessionMessage(s));
    return false;
}

// What every function does first: its argument count (the host and `count` numbers), the host,
// the numbers, and the host's session; null after the Scilab error.
QuestaSession *arguments(void *ctx, const char *fname, int count, bool lastReal, Host &host,
                         double *values) {
    if (!checkInputArgument(ctx, count + 1, count + 1) || !checkOutputArgument(ctx, 0, 1))
        return nullptr;
    if ((host.text = hostArgument(ctx, fname)) == nullptr ||
        !numbers(ctx, fname, count, lastReal, values))
        return nullptr;
    return sessionFor(fname, host.text);
}

bool returnNumber(void *ctx, const char *fname, double value) {
    if (createScalarDouble(ctx, nbInputArgument(ctx) + 1, value) != 0) {
        Scierror(kErrorCode, "%s: Cannot create output argument #1.\n", fname);
        return false;
    }
    AssignOutputVariable(ctx, 1) = nbInputArgument(ctx) + 1;
    returnArguments(ctx);
    return true;
}

// v = morva_read(host, subdevice, channel, range)
int sciRead(char *fname, int) {
    void *ctx = callContext;
    Host host;
    double a[3];
    QuestaSession *s = arguments(ctx, fname, 3, false, host, a);
    double value = 0;
    if (s == nullptr ||
        !succeeded(fname, s, host.text,
                   questaSessionReadPhys(s, kDevice, static_cast<int>(a[0]), static_cast<int>(a[1]),
                                         static_cast<int>(a[2]), &value)))
        return 0;
    returnNumber(ctx, fname, value);
    return 0;
}

// morva_write(host, subdevice, channel, range, volts)
int sciWrite(char *fname, int) {
    void *ctx = callContext;
    Host host;
    double a[4];
    QuestaSession *s = arguments(ctx, fname, 4, true, host, a);
    if (s == nullptr ||
        !succeeded(fname, s, host.text,
                   questaSessionWritePhys(s, kDevice, static_cast<int>(a[0]),
                                          static_cast<int>(a[1]), static_cast<int>(a[2]), a[3])))
        return 0;
    AssignOutputVariable(ctx, 1) = 0;
    returnArguments(ctx);
    return 0;
}

// b = morva_dio_read(host, subdevice, line)
int sciDioRead(char *fname, int) {
    void *ctx = callContext;
    Host host;
    double a[2];
    QuestaSession *s = arguments(ctx, fname, 2, false, host, a);
    int bit = 0;
    if (s == nullptr || !succeeded(fname, s, host.text,
                                   questaSessionDioRead(s, kDevice, static_cast<int>(a[0]),
                                                        static_cast<int>(a[1]), &bit)))
        return 0;
    returnNumber(ctx, fname, bit);
    return 0;
}

// morva_dio_write(host, subdevice, line, value), value 0 or 1
int sciDioWrite(char *fname, int) {
    void *ctx = callContext;
    if (!checkInputArgument(ctx, 4, 4) || !checkOutputArgument(ctx, 0, 1)) return 0;
    Host host;
    double a[3];
    if ((host.text = hostArgument(ctx, fname)) == nullptr || !numbers(ctx, fname, 3, false, a))
        return 0;
    if (a[2] != 0 && a[2] != 1) {
        Scierror(kErrorCode, "%s: Wrong value for input argument #4: 0 or 1 expected.\n", fname);
        return 0;
    }
    QuestaSession *s = sessionFor(fname, host.text);
    if (s == nullptr ||
        !succeeded(fname, s, host.text,
                   questaSessionDioWrite(s, kDevice, static_cast<int>(a[0]), static_cast<int>(a[1]),
                                         static_cast<int>(a[2]))))
        return 0;
    AssignOutputVariable(ctx, 1) = 0;
    returnArguments(ctx);
    return 0;
}

// lines = morva_info(host): the board's description, one line per row.
int sciInfo(char *fname, int) {
    void *ctx = callContext;
    Host host;
    QuestaSession *s = arguments(ctx, fname, 0, false, host, nullptr);
    char text[QUESTA_BUFFER_SIZE];
    if (s == nullptr || !succeeded(fname, s, host.text, questaSessionBoardInfo(s, kDevice, text)))
        return 0;
    const char *rows[64];
    int n = 0;
    for (char *line = text; line != nullptr && n < 64;) {
        rows[n++] = line;
        char *next = std::strchr(line, '\n');
        if (next != nullptr) *next++ = '\0';
        line = next;
    }
    if (createMatrixOfString(ctx, nbInputArgument(ctx) + 1, n, 1, rows).iErr != 0) {
        Scierror(kErrorCode, "%s: Cannot create output argument #1.\n", fname);
        return 0;
    }
    AssignOutputVariable(ctx, 1) = nbInputArgument(ctx) + 1;
    returnArguments(ctx);
    return 0;
}

// The optional whole-number argument at position, default when it was not given.
bool optionalWhole(void *ctx, const char *fname, int position, double fallback, double &value) {
    value = fallback;
    return nbInputArgument(ctx) < position || numberArgument(ctx, fname, position, true, value);
}

// The channel numbers of argument 2: a vector of 1 to 16 whole numbers from 0 to 65535.
bool channelsArgument(void *ctx, const char *fname, int *channels, int &n) {
    int *address = nullptr;
    int rows = 0, cols = 0;
    double *values = nullptr;
    if (getVarAddressFromPosition(ctx, 2, &address).iErr != 0 || !isDoubleType(ctx, address) ||
        isVarComplex(ctx, address) ||
        getMatrixOfDouble(ctx, address, &rows, &cols, &values).iErr != 0) {
        Scierror(kErrorCode, "%s: Wrong type for input argument #2: A real vector expected.\n",
                 fname);
        return false;
    }
    n = rows * cols;
    if ((rows != 1 && cols != 1) || n < 1 || n > QUESTA_ACQUIRE_MAX_CHANNELS) {
        Scierror(kErrorCode,
                 "%s: Wrong size for input argument #2: A vector of 1 to %d channels expected.\n",
                 fname, QUESTA_ACQUIRE_MAX_CHANNELS);
        return false;
    }
    for (int i = 0; i < n; ++i) {
        if (!(values[i] >= 0) || values[i] > 65535 || std::floor(values[i]) != values[i]) {
            Scierror(kErrorCode,
                     "%s: Wrong value for input argument #2: Channel numbers from 0 to 65535 "
                     "expected.\n",
                     fname);
            return false;
        }
        channels[i] = static_cast<int>(values[i]);
    }
    return true;
}

// The samples per channel of argument 4: 1 to 4294967295, a matrix Scilab can hold, and results
// (t and v) that fit in the memory free now: filling more would only end in the system's
// out-of-memory killer.
bool samplesArgument(void *ctx, const char *fname, int channels, double &samples) {
    if (!numberArgument(ctx, fname, 4, false, samples)) return false;
    if (!(samples >= 1) || samples > 4294967295.0 || std::floor(samples) != samples ||
        samples * channels > 2147483647.0) {
        Scierror(kErrorCode,
                 "%s: Wrong value for input argument #4: A whole number of samples from 1 "
                 "expected, at most 2147483647 in all channels.\n",
                 fname);
        return false;
    }
    const double needed = samples * (channels + 1) * sizeof(double);
    const double memory =
        static_cast<double>(sysconf(_SC_AVPHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    if (memory > 0 && needed > memory) {
        Scierror(kErrorCode,
                 "%s: Wrong value for input argument #4: %.0f samples of %d channels need %.0f "
                 "MB, more than the %.0f MB free.\n",
                 fname, samples, channels, needed / 1e6, memory / 1e6);
        return false;
    }
    return true;
}

// Where the blocks of the stream go: v column by column (one column per channel).
struct Columns {
    double *v;
    size_t rows;
    int channels;
};

int intoColumns(void *user, const QuestaAcquisition *, const QuestaAcquisitionBlock *block) {
    auto *out = static_cast<Columns *>(user);
    for (unsigned int j = 0; j < block->scans; ++j) {
        const size_t row = static_cast<size_t>(block->first) + j;
        for (int c = 0; c < out->channels; ++c)
            out->v[static_cast<size_t>(c) * out->rows + row] =
                block->values[static_cast<size_t>(j) * out->channels + c];
    }
    return 0;
}

// [t, v, lost] = morva_acquire(host, channels, rate, n [, range [, subdevice]]): n samples per
// channel taken on the board's clock; t the sample times in seconds from the first (exact, from
// the period the board set), v one column per channel (%nan where scans were lost), lost the
// number of scans lost on the way.
int sciAcquire(char *fname, int) {
    void *ctx = callContext;
    if (!checkInputArgument(ctx, 4, 6) || !checkOutputArgument(ctx, 0, 3)) return 0;
    Host host;
    int channels[QUESTA_ACQUIRE_MAX_CHANNELS];
    int n = 0;
    double rate = 0, samples = 0, range = 0, subdevice = 0;
    if ((host.text = hostArgument(ctx, fname)) == nullptr ||
        !channelsArgument(ctx, fname, channels, n) || !numberArgument(ctx, fname, 3, false, rate) ||
        !samplesArgument(ctx, fname, n, samples) || !optionalWhole(ctx, fname, 5, 0, range) ||
        !optionalWhole(ctx, fname, 6, 0, subdevice))
        return 0;
    QuestaSession *s = sessionFor(fname, host.text);
    if (s == nullptr) return 0;
    const int rows = static_cast<int>(samples);
    const int first = nbInputArgument(ctx) + 1;
    double *t = nullptr, *v = nullptr;
    if (allocMatrixOfDouble(ctx, first, rows, 1, &t).iErr != 0 ||
        allocMatrixOfDouble(ctx, first + 1, rows, n, &v).iErr != 0) {
        Scierror(kErrorCode, "%s: No memory for %d samples of %d channels.\n", fname, rows, n);
        return 0;
    }
    for (size_t i = 0; i < static_cast<size_t>(rows) * n; ++i) v[i] = NAN;
    Columns out{v, static_cast<size_t>(rows), n};
    QuestaAcquisition info{};
    if (!succeeded(fname, s, host.text,
                   questaSessionAcquireStream(s, kDevice, static_cast<int>(subdevice), n, channels,
                                              static_cast<int>(range), rate,
                                              static_cast<unsigned long>(samples), intoColumns,
                                              &out, &info)))
        return 0;
    for (int k = 0; k < rows; ++k)  // whole nanoseconds: exact up to 2^64 ns
        t[k] = static_cast<double>(static_cast<unsigned long long>(k) * info.periodNs) / 1e9;
    if (info.lost > 0 && nbOutputArgument(ctx) < 3)
        sciprint("%s: %llu samples per channel lost; their rows of v are %%nan\n", fname,
                 info.lost);
    AssignOutputVariable(ctx, 1) = first;
    AssignOutputVariable(ctx, 2) = first + 1;
    if (nbOutputArgument(ctx) >= 3) {
        if (createScalarDouble(ctx, first + 2, static_cast<double>(info.lost)) != 0) {
            Scierror(kErrorCode, "%s: Cannot create output argument #3.\n", fname);
            return 0;
        }
        AssignOutputVariable(ctx, 3) = first + 2;
    }
    returnArguments(ctx);
    return 0;
}

struct Row {
    const char *name;
    GatefuncS function;
};

const Row kTable[] = {
    {"morva_read", sciRead},          {"morva_write", sciWrite}, {"morva_dio_read", sciDioRead},
    {"morva_dio_write", sciDioWrite}, {"morva_info", sciInfo},   {"morva_acquire", sciAcquire},
};

const Row *findRow(const char *name) {
    for (const Row &row : kTable)
        if (std::strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

int runRow(char *fname, void *apiContext) {
    const Row *row = findRow(fname);
    if (row == nullptr) {
        Scierror(kErrorCode, "%s: not a function of libmorva_blocks.\n", fname);
        return 0;
    }
    morvablk::QuietByDefault quiet;
    callContext = apiContext;
    sci_gateway(const_cast<char *>(row->name), row->function);
    callContext = nullptr;
    return 0;
}

}  // namespace

// Entry the host calls once per listed name; the name is registered with its function.
MORVA_BLOCK_EXPORT int libmorva_blocks_(wchar_t *name) {
    if (name == nullptr) return 1;
    char ascii[32];
    size_t i = 0;
    for (; name[i] != L'\0' && i + 1 < sizeof ascii; ++i) {
        if (name[i] > 127) return 1;
        ascii[i] = static_cast<char>(name[i]);
    }
    ascii[i] = '\0';
    if (name[i] != L'\0' || findRow(ascii) == nullptr) return 1;
    addCStackFunction(name, runRow, L"libmorva_blocks");
    return 0;
}
