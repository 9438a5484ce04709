// The units of work a client times: one exchange, and one output update of the block.
#include "work.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "basics.h"
#include "exchange.h"
#include "questa.h"

namespace bench {

namespace {

// One request through the client library as the block makes it; false when it failed.
bool blockExchange(const char *host, const char *path, char *raw, char *text) {
    int sockfd = connectToServer(host);
    if (sockfd <= 0) return false;
    // The chain stops at the first failing step, so the status is checked only on a reply that
    // arrived, and every outcome still reaches the close below.
    bool ok = clientSender(sockfd, path) > 0 && clientReceiver(sockfd, raw) > 0 &&
              checkCmdStatus(raw, text) == 0;
    close(sockfd);
    return ok;
}

// Empty pieces between slashes are kept, but a trailing slash adds none: "0//1/2" gives four parts
// and "0/0/1/" three.
std::vector<std::string> splitSlash(const std::string &text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '/')) parts.push_back(part);
    return parts;
}

}  // namespace

bool exchangeWork(const void *ctx) {
    const auto *x = static_cast<const ExchangeCtx *>(ctx);
    std::string reply = exchange(x->addr, x->request);
    // A reply shorter than the expected text, even an empty one, compares unequal and counts as
    // failed.
    return reply.compare(0, x->expect.size(), x->expect) == 0;
}

bool blockUpdateWork(const void *ctx) {
    const auto *b = static_cast<const BlockCtx *>(ctx);
    char *buf[6];
    for (char *&p : buf) p = static_cast<char *>(calloc(QUESTA_BUFFER_SIZE, 1));
    char *dataReadMsg = buf[0], *dataReadStat = buf[1], *recvDataRead = buf[2];
    char *toPhysMsg = buf[3], *toPhysStat = buf[4], *recvToPhys = buf[5];
    remoteComediDataRead(b->device.c_str(), b->subdevice.c_str(), b->channel.c_str(),
                         b->range.c_str(), dataReadMsg);
    bool ok = blockExchange(b->host.c_str(), dataReadMsg, dataReadStat, recvDataRead);
    if (ok) {
        // The sample's text goes into the second request unparsed, so the conversion can only
        // follow a successful read.
        remoteComediToPhys(recvDataRead, b->maxdata.c_str(), toPhysMsg);
        ok = blockExchange(b->host.c_str(), toPhysMsg, toPhysStat, recvToPhys);
        // volatile keeps the parsed number from being optimised away, so its conversion stays in
        // the timed work.
        volatile double value = strtod(recvToPhys, nullptr);
        ok = ok && !std::isnan(value);
    }
    for (char *p : buf) free(p);
    return ok;
}

bool rawBlockUpdateWork(const void *ctx) {
    const auto *b = static_cast<const RawBlockCtx *>(ctx);
    const size_t head = strlen(kSuccessHead);
    std::string sample = exchange(b->addr, b->readRequest);
    // This check must come before substr below, which throws if the reply is shorter than the
    // head.
    if (sample.compare(0, head, kSuccessHead) != 0) return false;
    // A sample "2048" with maxdata "4095" asks for comedi_to_phys/2048/4095.
    std::string value =
        exchange(b->addr, requestText("comedi_to_phys/" + sample.substr(head) + "/" + b->maxdata));
    if (value.compare(0, head, kSuccessHead) != 0) return false;
    volatile double physical = strtod(value.c_str() + head, nullptr);
    return !std::isnan(physical);
}

void initialiseBlock(const std::string &channel, const sockaddr_in &addr, int port, BlockCtx &block,
                     RawBlockCtx &raw) {
    std::vector<std::string> b = splitSlash(channel);
    // Exactly four parts are needed before b[0] to b[3] are indexed.
    if (b.size() != 4) die("--block wants device/subdevice/channel/range");
    block = {"127.0.0.1:" + std::to_string(port), b[0], b[1], b[2], b[3], ""};
    std::string maxReply =
        mustSucceed(addr, "comedi_get_maxdata/" + b[0] + "/" + b[1] + "/" + b[2]);
    block.maxdata = maxReply.substr(strlen(kSuccessHead));
    // The reply is dropped; the request matters for the server's state, since comedi_to_phys names
    // no range.
    mustSucceed(addr, "comedi_get_range/" + channel);
    // Filled last because it copies block.maxdata; the read request is built once, outside the
    // timed work.
    raw = {addr, requestText("comedi_data_read/" + channel), block.maxdata};
}

}  // namespace bench
