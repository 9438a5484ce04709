// comedi_net_an_in, physical-units body: reads one remote analog input channel in volts (or the
// channel's unit) through the morva server, converting on the server with the channel's range.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_exchange.h"
#include "block_texts.h"
#include "client_console.h"
#include "questa.h"

using tarnel::BlockTexts;
using tarnel::Reply;

namespace {

enum TextRole { kHost, kDevice, kSubdevice, kChannel, kRange };

// Everything the body keeps between calls: one instance per process.
struct PhysState {
    tarnel::Exchange ex{"COMEDI_NET_AN_IN"};
    const scicos_block *owner = nullptr;  // the block that initialised it
    // Message buffers, one group per request: request path, raw reply, message text.
    char *openMsg = nullptr, *openStat = nullptr, *recvOpen = nullptr;
    char *maxDataMsg = nullptr, *maxDataStat = nullptr, *recvMaxData = nullptr;
    char *rangeMsg = nullptr, *rangeStat = nullptr, *recvRange = nullptr;
    char *dataReadMsg = nullptr, *dataReadStat = nullptr, *recvDataRead = nullptr;
    char *toPhysMsg = nullptr, *toPhysStat = nullptr, *recvToPhys = nullptr;
    // The channel's range and maximum sample from the initialisation: a sample at either end
    // of the range has no conversion on the server and is output as that end.
    bool limitsKnown = false;
    double rangeMin = 0.0, rangeMax = 0.0;
    unsigned long maxdata = 0;
};

PhysState state;

// Allocation orders of the initialisation and of every output update, and the release order of
// the ending.
const tarnel::BufferSlot kInitBuffers[] = {
    TARNEL_SLOT(state, openMsg),    TARNEL_SLOT(state, openStat),
    TARNEL_SLOT(state, recvOpen),   TARNEL_SLOT(state, maxDataStat),
    TARNEL_SLOT(state, maxDataMsg), TARNEL_SLOT(state, recvMaxData),
    TARNEL_SLOT(state, rangeStat),  TARNEL_SLOT(state, rangeMsg),
    TARNEL_SLOT(state, recvRange)};
const tarnel::BufferSlot kUpdateBuffers[] = {
    TARNEL_SLOT(state, dataReadStat), TARNEL_SLOT(state, dataReadMsg),
    TARNEL_SLOT(state, recvDataRead), TARNEL_SLOT(state, toPhysStat),
    TARNEL_SLOT(state, toPhysMsg),    TARNEL_SLOT(state, recvToPhys)};
const tarnel::BufferSlot kAllBuffers[] = {
    TARNEL_SLOT(state, openMsg),     TARNEL_SLOT(state, openStat),
    TARNEL_SLOT(state, recvOpen),    TARNEL_SLOT(state, dataReadStat),
    TARNEL_SLOT(state, dataReadMsg), TARNEL_SLOT(state, recvDataRead),
    TARNEL_SLOT(state, maxDataStat), TARNEL_SLOT(state, maxDataMsg),
    TARNEL_SLOT(state, recvMaxData), TARNEL_SLOT(state, rangeStat),
    TARNEL_SLOT(state, rangeMsg),    TARNEL_SLOT(state, recvRange),
    TARNEL_SLOT(state, toPhysStat),  TARNEL_SLOT(state, toPhysMsg),
    TARNEL_SLOT(state, recvToPhys)};

const char *skipDigits(const char *p) {
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Reads a decimal real the way the server prints one: blanks, sign, digits, fraction and
// exponent, stopping at the first character that does not fit; no number gives 0. Done by hand
// so that neither the host's locale nor words such as "inf" change what the block outputs.
double parsePhysicalValue(const char *text, const char **stop = nullptr) {
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char *first = *p == '+' ? p + 1 : p;  // from_chars takes a minus sign only
    if (*p == '+' || *p == '-') ++p;
    const char *intEnd = skipDigits(p);
    const char *end = *intEnd == '.' ? skipDigits(intEnd + 1) : intEnd;
    if (stop != nullptr) *stop = text;
    if (end - p == (*intEnd == '.' ? 1 : 0)) return 0.0;  // no digit at all
    if (*end == 'e' || *end == 'E') {
        const char *q = end + 1;
        if (*q == '+' || *q == '-') ++q;
        if (std::isdigit(static_cast<unsigned char>(*q))) end = skipDigits(q);
    }
    if (stop != nullptr) *stop = end;
    double value = 0.0;
    if (std::from_chars(first, end, value).ec == std::errc::result_out_of_range)
        value = std::strtod(first, nullptr);
    return value;
}

// A sample or maximum as the server prints it: decimal digits and nothing else.
bool wholeNumber(const char *text, unsigned long &value) {
    const char *end = skipDigits(text);
    if (end == text || *end != '\0') return false;
    value = std::strtoul(text, nullptr, 10);
    return true;
}

// "Min:-10, Max: 10", the range reply of the server.
bool parseRange(const char *text, double &min, double &max) {
    if (std::strncmp(text, "Min:", 4) != 0) return false;
    const char *end = nullptr;
    min = parsePhysicalValue(text + 4, &end);
    if (end == text + 4 || std::strncmp(end, ", Max:", 6) != 0) return false;
    const char *rest = end + 6;
    max = parsePhysicalValue(rest, &end);
    return end != rest && *end == '\0';
}

void rememberLimits() {
    state.limitsKnown = wholeNumber(state.recvMaxData, state.maxdata) &&
                        parseRange(state.recvRange, state.rangeMin, state.rangeMax);
}

// The output for a sample that sits at the end of the range, when it does.
bool limitOutput(const char *sampleText, double &value) {
    unsigned long sample = 0;
    if (!state.limitsKnown || !wholeNumber(sampleText, sample)) return false;
    if (sample == 0)
        value = state.rangeMin;
    else if (sample == state.maxdata)
        value = state.rangeMax;
    else
        return false;
    return true;
}

void printTexts(const BlockTexts &t) {
    questaProgress("Imprimindo tudo pela primeira vez!!!\n");
    questaProgress("IP: '%s' tamanho: '%d'\n", t.text[kHost], t.len[kHost]);
    questaProgress("dev: '%s' tamanho: '%d'\n", t.text[kDevice], t.len[kDevice]);
    questaProgress("subdev: '%s' tamanho: '%d'\n", t.text[kSubdevice], t.len[kSubdevice]);
    questaProgress("channel: '%s' tamanho: '%d'n", t.text[kChannel], t.len[kChannel]);
    questaProgress("range: '%s' tamanho: '%d'\n,", t.text[kRange], t.len[kRange]);
}

bool decode(scicos_block *block, BlockTexts &t) {
    char why[200];
    if (tarnel::decodeTexts(block, t, why, sizeof why)) return true;
    tarnel::failParameters(state.ex, why);
    return false;
}

bool exchangeOpen(const BlockTexts &t) {
    return tarnel::openDevice(state.ex, t.text[kHost], t.text[kDevice], state.openMsg,
                              state.openStat, state.recvOpen);
}

bool exchangeMaxData(const BlockTexts &t) {
    tarnel::Exchange &ex = state.ex;
    if (!tarnel::connectTo(ex, t.text[kHost])) return false;
    remoteComediGetMaxdata(t.text[kDevice], t.text[kSubdevice], t.text[kChannel], state.maxDataMsg);
    if (!tarnel::sendPath(ex, state.maxDataMsg)) return false;
    questaProgress("CHANNEL: '%s'\n", t.text[kChannel]);
    if (!tarnel::takeGoodReply(ex, tarnel::kMaxDataRequest, state.maxDataStat, state.recvMaxData))
        return false;
    questaProgress("RECEBI: '%s'\n", state.recvMaxData);
    tarnel::closeExchange(ex, false);
    return true;
}

bool exchangeRange(const BlockTexts &t) {
    tarnel::Exchange &ex = state.ex;
    if (!tarnel::connectTo(ex, t.text[kHost])) return false;
    remoteComediGetRange(t.text[kDevice], t.text[kSubdevice], t.text[kChannel], t.text[kRange],
                         state.rangeMsg);
    if (!tarnel::sendPath(ex, state.rangeMsg) ||
        !tarnel::takeGoodReply(ex, tarnel::kRangeRequest, state.rangeStat, state.recvRange))
        return false;
    questaProgress("GET RANGE: '%s'\n", state.recvRange);
    tarnel::closeExchange(ex, false);
    return true;
}

bool exchangeDataRead(const BlockTexts &t) {
    tarnel::Exchange &ex = state.ex;
    if (!tarnel::connectTo(ex, t.text[kHost])) return false;
    remoteComediDataRead(t.text[kDevice], t.text[kSubdevice], t.text[kChannel], t.text[kRange],
                         state.dataReadMsg);
    if (!tarnel::sendPath(ex, state.dataReadMsg) ||
        !tarnel::takeGoodReply(ex, tarnel::kDataReadRequest, state.dataReadStat,
                               state.recvDataRead))
        return false;
    questaProgress("RECEBI: '%s'\n", state.recvDataRead);
    tarnel::closeExchange(ex, true);
    return true;
}

bool exchangeToPhys(scicos_block *block, const BlockTexts &t) {
    tarnel::Exchange &ex = state.ex;
    if (!tarnel::connectTo(ex, t.text[kHost])) return false;
    remoteComediToPhys(state.recvDataRead, state.recvMaxData, state.toPhysMsg);
    if (!tarnel::sendPath(ex, state.toPhysMsg)) return false;
    Reply reply = tarnel::takeReply(ex, tarnel::kToPhysRequest, state.toPhysStat, state.recvToPhys);
    if (reply == Reply::kBroken) return false;
    double value = 0.0;
    // A saturated input is normal: the server has no value for it, the range's end is the value.
    if (reply == Reply::kFailureStatus && !limitOutput(state.recvDataRead, value)) {
        tarnel::failWithServerText(ex, tarnel::kToPhysRequest, state.recvToPhys);
        return false;
    }
    questaProgress("RECEBI: '%s'\n", state.recvToPhys);
    if (reply == Reply::kGood)
        value = parsePhysicalValue(state.recvToPhys);
    else
        questaProgress("comedi_net_an_in: sample %s is at the range limit; output %g\n",
                       state.recvDataRead, value);
    static_cast<double *>(block->outptr[0])[0] = value;
    tarnel::closeExchange(ex, true);
    return true;
}

bool outputUpdate(scicos_block *block) {
    BlockTexts t;
    if (!decode(block, t)) return false;
    // The conversion needs the maximum sample value that only the initialisation fetches.
    if (state.recvMaxData == nullptr) {
        tarnel::failParameters(state.ex, "output update before the initialisation");
        return false;
    }
    if (!tarnel::renewBuffers(state.ex, kUpdateBuffers)) return false;
    state.ex.sockfd = -1;
    questaProgress(tarnel::kInitialSocket, -1);
    return exchangeDataRead(t) && exchangeToPhys(block, t);
}

// The state back to "never initialised": the socket of a failed exchange closed, every buffer
// released, the instance free for the next simulation.
void ending() {
    tarnel::dropExchange(state.ex);
    tarnel::releaseBuffers(kAllBuffers);
    state.owner = nullptr;
    state.limitsKnown = false;
}

bool initialise(scicos_block *block) {
    if (state.owner == block) ending();
    if (!tarnel::claimInstance(state.ex, state.owner, block)) return false;
    BlockTexts t;
    if (!decode(block, t)) return false;
    printTexts(t);
    if (!tarnel::renewBuffers(state.ex, kInitBuffers)) return false;
    if (!exchangeOpen(t) || !exchangeMaxData(t) || !exchangeRange(t)) return false;
    rememberLimits();
    return outputUpdate(block);
}

}  // namespace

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
