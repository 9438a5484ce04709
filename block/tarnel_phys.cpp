// comedi_net_an_in, physical-units body: reads one remote analog input channel in volts (or the
// channel's unit) through the morva server, converting on the server with the channel's range.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "block_exchange.h"
#include "block_texts.h"

namespace {

enum TextRole { kHost, kDevice, kSubdevice, kChannel, kRange };

// Message buffers, one group per request: request path, raw reply, message text.
char *openMsg = nullptr, *openStat = nullptr, *recvOpen = nullptr;
char *maxDataMsg = nullptr, *maxDataStat = nullptr, *recvMaxData = nullptr;
char *rangeMsg = nullptr, *rangeStat = nullptr, *recvRange = nullptr;
char *dataReadMsg = nullptr, *dataReadStat = nullptr, *recvDataRead = nullptr;
char *toPhysMsg = nullptr, *toPhysStat = nullptr, *recvToPhys = nullptr;

const char *skipDigits(const char *p) {
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Reads a decimal real the way the server prints one: blanks, sign, digits, fraction and
// exponent, stopping at the first character that does not fit; no number gives 0. Done by hand
// so that neither the host's locale nor words such as "inf" change what the block outputs.
double parsePhysicalValue(const char *text) {
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char *first = *p == '+' ? p + 1 : p;  // from_chars takes a minus sign only
    if (*p == '+' || *p == '-') ++p;
    const char *intEnd = skipDigits(p);
    const char *end = *intEnd == '.' ? skipDigits(intEnd + 1) : intEnd;
    if (end - p == (*intEnd == '.' ? 1 : 0)) return 0.0;  // no digit at all
    if (*end == 'e' || *end == 'E') {
        const char *q = end + 1;
        if (*q == '+' || *q == '-') ++q;
        if (std::isdigit(static_cast<unsigned char>(*q))) end = skipDigits(q);
    }
    double value = 0.0;
    if (std::from_chars(first, end, value).ec == std::errc::result_out_of_range)
        value = std::strtod(first, nullptr);
    return value;
}

void printTexts(const BlockTexts &t) {
    std::printf("Imprimindo tudo pela primeira vez!!!\n");
    std::printf("IP: '%s' tamanho: '%d'\n", t.text[kHost], t.len[kHost]);
    std::printf("dev: '%s' tamanho: '%d'\n", t.text[kDevice], t.len[kDevice]);
    std::printf("subdev: '%s' tamanho: '%d'\n", t.text[kSubdevice], t.len[kSubdevice]);
    std::printf("channel: '%s' tamanho: '%d'n", t.text[kChannel], t.len[kChannel]);
    std::printf("range: '%s' tamanho: '%d'\n,", t.text[kRange], t.len[kRange]);
}

// Allocation orders of the initialisation and of every output update, and the release order of
// the ending.
const BufferSlot kInitBuffers[] = {SLOT(openMsg),     SLOT(openStat),   SLOT(recvOpen),
                                   SLOT(maxDataStat), SLOT(maxDataMsg), SLOT(recvMaxData),
                                   SLOT(rangeStat),   SLOT(rangeMsg),   SLOT(recvRange)};
const BufferSlot kUpdateBuffers[] = {SLOT(dataReadStat), SLOT(dataReadMsg), SLOT(recvDataRead),
                                     SLOT(toPhysStat),   SLOT(toPhysMsg),   SLOT(recvToPhys)};
const BufferSlot kAllBuffers[] = {
    SLOT(openMsg),      SLOT(openStat),    SLOT(recvOpen),   SLOT(dataReadStat), SLOT(dataReadMsg),
    SLOT(recvDataRead), SLOT(maxDataStat), SLOT(maxDataMsg), SLOT(recvMaxData),  SLOT(rangeStat),
    SLOT(rangeMsg),     SLOT(recvRange),   SLOT(toPhysStat), SLOT(toPhysMsg),    SLOT(recvToPhys)};

void exchangeOpen(const BlockTexts &t) {
    connectTo(t.text[kHost]);
    remoteComediOpen(t.text[kDevice], openMsg);
    sendPath(openMsg);
    takeReply(kOpenRequest, openStat, recvOpen);
    std::printf("comedi_open message: '%s'\n", recvOpen);
    closeExchange(false);
}

void exchangeMaxData(const BlockTexts &t) {
    connectTo(t.text[kHost]);
    remoteComediGetMaxdata(t.text[kDevice], t.text[kSubdevice], t.text[kChannel], maxDataMsg);
    sendPath(maxDataMsg);
    std::printf("CHANNEL: '%s'\n", t.text[kChannel]);
    takeReply(kInitRequest, maxDataStat, recvMaxData);
    std::printf("RECEBI: '%s'\n", recvMaxData);
    closeExchange(false);
}

void exchangeRange(const BlockTexts &t) {
    connectTo(t.text[kHost]);
    remoteComediGetRange(t.text[kDevice], t.text[kSubdevice], t.text[kChannel], t.text[kRange],
                         rangeMsg);
    sendPath(rangeMsg);
    takeReply(kInitRequest, rangeStat, recvRange);
    std::printf("GET RANGE: '%s'\n", recvRange);
    closeExchange(false);
}

void exchangeDataRead(const BlockTexts &t) {
    connectTo(t.text[kHost]);
    remoteComediDataRead(t.text[kDevice], t.text[kSubdevice], t.text[kChannel], t.text[kRange],
                         dataReadMsg);
    sendPath(dataReadMsg);
    takeReply(kUpdateRequest, dataReadStat, recvDataRead);
    std::printf("RECEBI: '%s'\n", recvDataRead);
    closeExchange(true);
}

void exchangeToPhys(scicos_block *block, const BlockTexts &t) {
    connectTo(t.text[kHost]);
    remoteComediToPhys(recvDataRead, recvMaxData, toPhysMsg);
    sendPath(toPhysMsg);
    takeReply(kUpdateRequest, toPhysStat, recvToPhys);
    std::printf("RECEBI: '%s'\n", recvToPhys);
    static_cast<double *>(block->outptr[0])[0] = parsePhysicalValue(recvToPhys);
    closeExchange(true);
}

void outputUpdate(scicos_block *block) {
    BlockTexts t;
    decodeTexts(block, t);
    // The conversion needs the maximum sample value that only the initialisation fetches.
    if (recvMaxData == nullptr) {
        std::printf("comedi_net_an_in: output update before the initialisation\n");
        std::exit(1);
    }
    renewBuffers(kUpdateBuffers);
    sockfd = -1;
    std::printf(kInitialSocket, -1);
    exchangeDataRead(t);
    exchangeToPhys(block, t);
}

void initialise(scicos_block *block) {
    BlockTexts t;
    decodeTexts(block, t);
    printTexts(t);
    renewBuffers(kInitBuffers);
    exchangeOpen(t);
    exchangeMaxData(t);
    exchangeRange(t);
    outputUpdate(block);
}

void ending() {
    releaseBuffers(kAllBuffers);
}

}  // namespace

TARNEL_EXPORT void comedi_net_an_in(scicos_block *block, int flag) {
    switch (flag) {
        case 4:
            initialise(block);
            break;
        case 1:
            outputUpdate(block);
            break;
        case 5:
            ending();
            break;
        default:
            break;
    }
}
