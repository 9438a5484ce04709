// The block family: analog input and output, digital input and output on a morva server. Each
// instance keeps its state in its own work area, so a diagram holds any number of them; blocks
// naming the same host share one session. A failure stops the simulation with an error naming
// the block and carrying the server's text.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_sessions.h"
#include "host_text.h"
#include "quiet_by_default.h"

extern "C" {
#include <scicos_block4.h>
}

#define MORVA_BLOCK_EXPORT extern "C" __attribute__((visibility("default")))

// The simulator's routine that ends the simulation with an error message.
extern "C" void Coserror(const char *fmt, ...);

namespace {

constexpr int kMaxChannels = 32;
constexpr int kHostSize = 256;

enum class Kind { kAnalogIn, kAnalogOut, kDigitalIn, kDigitalOut };

const char *blockName(Kind kind) {
    switch (kind) {
        case Kind::kAnalogIn:
            return "MORVA_AI";
        case Kind::kAnalogOut:
            return "MORVA_AO";
        case Kind::kDigitalIn:
            return "MORVA_DI";
        case Kind::kDigitalOut:
            return "MORVA_DO";
    }
    return "MORVA";
}

// One instance: where it reads or writes, its session, and its request paths made once.
struct BlockState {
    Kind kind;
    char host[kHostSize];
    int device, subdevice, range, n;
    int channels[kMaxChannels];
    QuestaSession *session;
    char paths[kMaxChannels][128];
    const char *pathList[kMaxChannels];
    int statuses[kMaxChannels];
    char *msgs;  // n message buffers
};

void blockError(Kind kind, const char *host, int subdevice, const char *what) {
    Coserror("%s (%s, subdevice %d): %s", blockName(kind), host, subdevice, what);
}

// ipar: device, subdevice, range, n, the n channels (or lines), the host text's length and its
// characters (plain character codes).
bool decode(scicos_block *block, Kind kind, BlockState &st) {
    const int *ip = block->ipar;
    const int nip = block->nipar;
    if (nip < 5 || ip[3] < 1 || ip[3] > kMaxChannels || nip < 5 + ip[3]) {
        Coserror("%s: parameters do not fit the block (re-open its dialog)", blockName(kind));
        return false;
    }
    st.kind = kind;
    st.device = ip[0];
    st.subdevice = ip[1];
    st.range = ip[2];
    st.n = ip[3];
    for (int i = 0; i < st.n; ++i) st.channels[i] = ip[4 + i];
    int hostAt = 4 + st.n;
    int hostLen = ip[hostAt];
    if (hostLen < 1 || hostLen >= kHostSize || nip < hostAt + 1 + hostLen) {
        Coserror("%s: the host parameter does not fit the block", blockName(kind));
        return false;
    }
    for (int i = 0; i < hostLen; ++i) {
        int c = ip[hostAt + 1 + i];
        if (c <= 32 || c > 126 || c == '/') {
            Coserror("%s: the host text holds a character that cannot be sent", blockName(kind));
            return false;
        }
        st.host[i] = static_cast<char>(c);
    }
    st.host[hostLen] = '\0';
    return true;
}

// The request paths that do not change from step to step (reads; writes get their value later).
void makeReadPaths(BlockState &st) {
    for (int i = 0; i < st.n; ++i) {
        if (st.kind == Kind::kAnalogIn)
            std::snprintf(st.paths[i], sizeof st.paths[i], "comedi_data_read_phys/%d/%d/%d/%d",
                          st.device, st.subdevice, st.channels[i], st.range);
        else
            std::snprintf(st.paths[i], sizeof st.paths[i], "comedi_dio_read/%d/%d/%d", st.device,
                          st.subdevice, st.channels[i]);
        st.pathList[i] = st.paths[i];
    }
}

void release(scicos_block *block) {
    auto *st = static_cast<BlockState *>(*block->work);
    if (st == nullptr) return;
    morvablk::releaseSession(st->session);
    std::free(st->msgs);
    std::free(st);
    *block->work = nullptr;
}

// Stops the simulation for the failure rc (1 the server's refusal, -1 no reply) of the request
// of channel (or line) `at`, with the server's text, why no reply came, or what is wrong with the
// host text when no connection could be made at all.
void failRequest(const BlockState &st, int rc, int at) {
    const char *kindWord =
        st.kind == Kind::kAnalogIn || st.kind == Kind::kAnalogOut ? "channel" : "line";
    char what[1200];
    char hostWhy[512];
    if (rc < 0 && morvablk::hostTextProblem(st.host, hostWhy, sizeof hostWhy))
        std::snprintf(what, sizeof what, "%s %d: no connection to %s: %s", kindWord,
                      st.channels[at], st.host, hostWhy);
    else
        std::snprintf(what, sizeof what, "%s %d: %s%s", kindWord, st.channels[at],
                      rc < 0 ? "no reply from the server: " : "", questaSessionMessage(st.session));
    blockError(st.kind, st.host, st.subdevice, what);
}

// Sends the n requests of a step and reports a failure as the block's error.
bool exchange(BlockState &st) {
    int rc =
        questaSessionDeviceRequests(st.session, st.device, st.n, st.pathList, st.statuses, st.msgs);
    if (rc == 0) return true;
    int bad = 0;
    while (bad < st.n - 1 && st.statuses[bad] == 0) ++bad;
    failRequest(st, rc, bad);
    return false;
}

// An output's failure, found when its step was made or later (its writes are sent ahead).
bool outputFailed(BlockState &st, int rc, int failedAt) {
    if (rc == 0) return false;
    failRequest(st, rc, failedAt >= 0 && failedAt < st.n ? failedAt : 0);
    return true;
}

bool parseReplies(BlockState &st, scicos_block *block) {
    double *out = static_cast<double *>(block->outptr[0]);
    for (int i = 0; i < st.n; ++i) {
        const char *text = st.msgs + static_cast<size_t>(i) * QUESTA_BUFFER_SIZE;
        const char *end = text + std::strlen(text);
        double v = 0;
        auto parsed = std::from_chars(text, end, v);
        if (parsed.ec != std::errc() || parsed.ptr != end || end == text) {
            char what[1200];
            std::snprintf(what, sizeof what, "channel %d: the reply '%.600s' is not a number",
                          st.channels[i], text);
            blockError(st.kind, st.host, st.subdevice, what);
            return false;
        }
        out[i] = v;
    }
    return true;
}

bool readStep(BlockState &st, scicos_block *block) {
    return exchange(st) && parseReplies(st, block);
}

bool writeStep(BlockState &st, scicos_block *block) {
    const double *in = static_cast<const double *>(block->inptr[0]);
    for (int i = 0; i < st.n; ++i) {
        if (st.kind == Kind::kAnalogOut) {
            // "%.17g" reads back as the same double; the server reads it with a dot whatever the
            // host's locale, so the dot is put right if the locale wrote a comma.
            char number[64];
            std::snprintf(number, sizeof number, "%.17g", in[i]);
            for (char *c = number; *c; ++c)
                if (*c == ',') *c = '.';
            std::snprintf(st.paths[i], sizeof st.paths[i], "comedi_data_write_phys/%d/%d/%d/%d/%s",
                          st.device, st.subdevice, st.channels[i], st.range, number);
        } else {
            std::snprintf(st.paths[i], sizeof st.paths[i], "comedi_dio_write/%d/%d/%d/%d",
                          st.device, st.subdevice, st.channels[i], in[i] > 0.5 ? 1 : 0);
        }
        st.pathList[i] = st.paths[i];
    }
    // Sent ahead: the replies come with the session's next exchange (an input read after this
    // output, most often), and a failure stops the simulation at this block's next step or end.
    int failedAt = 0;
    int rc = questaSessionSendAhead(st.session, &st, st.device, st.n, st.pathList, &failedAt);
    return !outputFailed(st, rc, failedAt);
}

// The replies to the last outputs sent ahead, at the end of the simulation.
bool outputsSettled(BlockState &st) {
    int failedAt = 0;
    int rc = questaSessionAheadResult(st.session, &st, &failedAt);
    return !outputFailed(st, rc, failedAt);
}

bool initialise(scicos_block *block, Kind kind) {
    release(block);  // an initialisation again starts over
    auto *st = static_cast<BlockState *>(std::calloc(1, sizeof(BlockState)));
    if (st == nullptr) {
        Coserror("%s: no memory for the block's state", blockName(kind));
        return false;
    }
    *block->work = st;
    if (!decode(block, kind, *st)) return false;
    st->msgs = static_cast<char *>(std::calloc(static_cast<size_t>(st->n), QUESTA_BUFFER_SIZE));
    st->session = morvablk::takeSession(st->host);
    if (st->msgs == nullptr || st->session == nullptr) {
        blockError(kind, st->host, st->subdevice, "no memory for the session");
        return false;
    }
    // Inputs read once here, so that the outputs hold the channel's value from the start and a
    // wrong channel or an absent server stops the simulation before it runs.
    if (kind == Kind::kAnalogIn || kind == Kind::kDigitalIn) {
        makeReadPaths(*st);
        return readStep(*st, block);
    }
    return true;
}

void run(scicos_block *block, int flag, Kind kind) {
    morvablk::QuietByDefault quiet;
    switch (flag) {
        case 4:
            if (!initialise(block, kind)) release(block);
            break;
        case 1: {
            auto *st = static_cast<BlockState *>(*block->work);
            if (st == nullptr) break;
            bool ok = kind == Kind::kAnalogIn || kind == Kind::kDigitalIn ? readStep(*st, block)
                                                                          : writeStep(*st, block);
            if (!ok) release(block);
            break;
        }
        case 5: {
            auto *st = static_cast<BlockState *>(*block->work);
            if (st != nullptr && (kind == Kind::kAnalogOut || kind == Kind::kDigitalOut))
                outputsSettled(*st);
            release(block);
            break;
        }
        default:
            break;
    }
}

}  // namespace

MORVA_BLOCK_EXPORT void morva_ai(scicos_block *block, int flag) {
    run(block, flag, Kind::kAnalogIn);
}
MORVA_BLOCK_EXPORT void morva_ao(scicos_block *block, int flag) {
    run(block, flag, Kind::kAnalogOut);
}
MORVA_BLOCK_EXPORT void morva_di(scicos_block *block, int flag) {
    run(block, flag, Kind::kDigitalIn);
}
MORVA_BLOCK_EXPORT void morva_do(scicos_block *block, int flag) {
    run(block, flag, Kind::kDigitalOut);
}
