// comedi_net_an_in, raw-count body: reads one remote analog input channel through the morva
// server and outputs the raw sample; getNumData takes the sample out of the raw reply.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_exchange.h"
#include "block_texts.h"
#include "client_console.h"
#include "questa.h"

using tarnel::BlockTexts;

TARNEL_EXPORT double getNumData(const char *text);

namespace {

enum TextRole { kDevice, kHost, kSubdevice, kChannel, kRange };

// Everything the body keeps between calls: one instance per process.
struct RawState {
    tarnel::Exchange ex{"COMEDI_NET_AN_IN_RAW"};
    const scicos_block *owner = nullptr;  // the block that initialised it
    // Message buffers, one group per request: request path, raw reply, message text.
    char *openMsg = nullptr, *openStat = nullptr, *recvOpen = nullptr;
    char *dataReadMsg = nullptr, *dataReadStat = nullptr, *recvDataRead = nullptr;
};

RawState state;

const tarnel::BufferSlot kInitBuffers[] = {
    TARNEL_SLOT(state, openMsg), TARNEL_SLOT(state, openStat), TARNEL_SLOT(state, recvOpen)};
const tarnel::BufferSlot kUpdateBuffers[] = {TARNEL_SLOT(state, dataReadStat),
                                             TARNEL_SLOT(state, dataReadMsg),
                                             TARNEL_SLOT(state, recvDataRead)};
const tarnel::BufferSlot kAllBuffers[] = {
    TARNEL_SLOT(state, openMsg),     TARNEL_SLOT(state, openStat),
    TARNEL_SLOT(state, recvOpen),    TARNEL_SLOT(state, dataReadStat),
    TARNEL_SLOT(state, dataReadMsg), TARNEL_SLOT(state, recvDataRead)};

// Signed 32-bit decimal: blanks, sign, digits; no digits give 0, overflow the nearest limit.
int toInt32(const char *text) {
    long long n = std::strtoll(text, nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int>(n);
}

void printTexts(const BlockTexts &t) {
    questaProgress("IP: '%s'\n", t.text[kHost]);
    questaProgress("dev: '%s'\n", t.text[kDevice]);
    questaProgress("subdev: '%s'\n", t.text[kSubdevice]);
    questaProgress("channel: '%s'\n", t.text[kChannel]);
    questaProgress("range: '%s'\n,", t.text[kRange]);
}

bool decode(scicos_block *block, BlockTexts &t) {
    char why[200];
    if (tarnel::decodeTexts(block, t, why, sizeof why)) return true;
    tarnel::failParameters(state.ex, why);
    return false;
}

void ending() {
    tarnel::dropExchange(state.ex);
    tarnel::releaseBuffers(kAllBuffers);
    state.owner = nullptr;
}

bool initialise(scicos_block *block) {
    if (state.owner == block) ending();
    if (!tarnel::claimInstance(state.ex, state.owner, block)) return false;
    BlockTexts t;
    if (!decode(block, t) || !tarnel::renewBuffers(state.ex, kInitBuffers)) return false;
    return tarnel::openDevice(state.ex, t.text[kHost], t.text[kDevice], state.openMsg,
                              state.openStat, state.recvOpen);
}

bool outputUpdate(scicos_block *block) {
    BlockTexts t;
    if (!decode(block, t) || !tarnel::renewBuffers(state.ex, kUpdateBuffers)) return false;
    printTexts(t);
    tarnel::Exchange &ex = state.ex;
    ex.sockfd = -1;
    questaProgress(tarnel::kInitialSocket, -1);
    if (!tarnel::connectTo(ex, t.text[kHost])) return false;
    remoteComediDataRead(t.text[kDevice], t.text[kSubdevice], t.text[kChannel], t.text[kRange],
                         state.dataReadMsg);
    if (!tarnel::sendPath(ex, state.dataReadMsg) ||
        !tarnel::takeGoodReply(ex, tarnel::kDataReadRequest, state.dataReadStat,
                               state.recvDataRead))
        return false;
    // The sample type is unsigned 32-bit: a negative number wraps modulo 2^32.
    uint32_t sample = static_cast<uint32_t>(static_cast<int32_t>(getNumData(state.dataReadStat)));
    static_cast<double *>(block->outptr[0])[0] = static_cast<double>(sample);
    tarnel::closeExchange(ex, true);
    return true;
}

}  // namespace

// The number after the reply's last line feed. A text without any line feed is taken whole.
TARNEL_EXPORT double getNumData(const char *text) {
    questaProgress("Antes do strrchr\n");
    const char *lineFeed = std::strrchr(text, '\n');
    const char *number = text;
    if (lineFeed != nullptr) {
        questaProgress("Depois do strrchr. Char apontado '%c'\n", *lineFeed);
        questaProgress("char apontado agora '%c'\n", lineFeed[1]);
        number = lineFeed + 1;
    }
    char copy[1024];
    std::snprintf(copy, sizeof copy, "%s", number);
    questaProgress("Dado numerico: '%s'\n", copy);
    int n = toInt32(copy);
    questaProgress("Depois do atoi: '%d'\n", n);
    return n;
}

TARNEL_EXPORT void comedi_net_an_in(scicos_block *block, int flag) {
    switch (flag) {
        case 4:
            if (!initialise(block)) ending();
            break;
        case 1:
            if (!outputUpdate(block)) ending();
            break;
        case 5:
            ending();
            break;
        default:
            break;
    }
}
