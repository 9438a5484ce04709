// comedi_net_an_in, raw-count body: reads one remote analog input channel through the morva
// server and outputs the raw sample; getNumData takes the sample out of the raw reply.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_exchange.h"
#include "block_texts.h"

TARNEL_EXPORT double getNumData(const char *text);

namespace {

enum TextRole { kDevice, kHost, kSubdevice, kChannel, kRange };

// Message buffers, one group per request: request path, raw reply, message text.
char *openMsg = nullptr, *openStat = nullptr, *recvOpen = nullptr;
char *dataReadMsg = nullptr, *dataReadStat = nullptr, *recvDataRead = nullptr;

const BufferSlot kInitBuffers[] = {SLOT(openMsg), SLOT(openStat), SLOT(recvOpen)};
const BufferSlot kUpdateBuffers[] = {SLOT(dataReadStat), SLOT(dataReadMsg), SLOT(recvDataRead)};
const BufferSlot kAllBuffers[] = {SLOT(openMsg),      SLOT(openStat),    SLOT(recvOpen),
                                  SLOT(dataReadStat), SLOT(dataReadMsg), SLOT(recvDataRead)};

// Signed 32-bit decimal: blanks, sign, digits; no digits give 0, overflow the nearest limit.
int toInt32(const char *text) {
    long long n = std::strtoll(text, nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int>(n);
}

void printTexts(const BlockTexts &t) {
    std::printf("IP: '%s'\n", t.text[kHost]);
    std::printf("dev: '%s'\n", t.text[kDevice]);
    std::printf("subdev: '%s'\n", t.text[kSubdevice]);
    std::printf("channel: '%s'\n", t.text[kChannel]);
    std::printf("range: '%s'\n,", t.text[kRange]);
}

void initialise(scicos_block *block) {
    BlockTexts t;
    decodeTexts(block, t);
    renewBuffers(kInitBuffers);
    connectTo(t.text[kHost]);
    remoteComediOpen(t.text[kDevice], openMsg);
    sendPath(openMsg);
    takeReply(kOpenRequest, openStat, recvOpen);
    std::printf("comedi_open message: '%s'\n", recvOpen);
    closeExchange(false);
}

void outputUpdate(scicos_block *block) {
    BlockTexts t;
    decodeTexts(block, t);
    renewBuffers(kUpdateBuffers);
    printTexts(t);
    sockfd = -1;
    std::printf(kInitialSocket, -1);
    connectTo(t.text[kHost]);
    remoteComediDataRead(t.text[kDevice], t.text[kSubdevice], t.text[kChannel], t.text[kRange],
                         dataReadMsg);
    sendPath(dataReadMsg);
    takeReply(kUpdateRequest, dataReadStat, recvDataRead);
    // The sample type is unsigned 32-bit: a negative number wraps modulo 2^32.
    uint32_t sample = static_cast<uint32_t>(static_cast<int32_t>(getNumData(dataReadStat)));
    static_cast<double *>(block->outptr[0])[0] = static_cast<double>(sample);
    closeExchange(true);
}

}  // namespace

// The number after the reply's last line feed. A text without any line feed is taken whole.
TARNEL_EXPORT double getNumData(const char *text) {
    std::printf("Antes do strrchr\n");
    const char *lineFeed = std::strrchr(text, '\n');
    const char *number = text;
    if (lineFeed != nullptr) {
        std::printf("Depois do strrchr. Char apontado '%c'\n", *lineFeed);
        std::printf("char apontado agora '%c'\n", lineFeed[1]);
        number = lineFeed + 1;
    }
    char copy[1024];
    std::snprintf(copy, sizeof copy, "%s", number);
    std::printf("Dado numerico: '%s'\n", copy);
    int n = toInt32(copy);
    std::printf("Depois do atoi: '%d'\n", n);
    return n;
}

TARNEL_EXPORT void comedi_net_an_in(scicos_block *block, int flag) {
    switch (flag) {
        case 4:
            initialise(block);
            break;
        case 1:
            outputUpdate(block);
            break;
        case 5:
            releaseBuffers(kAllBuffers);
            break;
        default:
            break;
    }
}
