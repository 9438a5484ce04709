// The units of work a client times: one exchange, and one output update of the block.
#pragma once

#include <netinet/in.h>

#include <string>

namespace bench {

struct ExchangeCtx {
    sockaddr_in addr;
    std::string request;
    std::string expect;  // the reply must begin with this
};

bool exchangeWork(const void *ctx);  // ctx: an ExchangeCtx

struct BlockCtx {
    std::string host;  // "127.0.0.1:port"
    std::string device, subdevice, channel, range;
    std::string maxdata;  // the message text of the initialisation's maximum-value reply
};

// One output update of the block: the sample, then its physical value, each on a connection of
// its own; the update's six message buffers are allocated afresh as the block does.
bool blockUpdateWork(const void *ctx);  // ctx: a BlockCtx

// The same two requests by the benchmark's own client, which tells the server's share of an
// update from the client library's.
struct RawBlockCtx {
    sockaddr_in addr;
    std::string readRequest;
    std::string maxdata;
};

bool rawBlockUpdateWork(const void *ctx);  // ctx: a RawBlockCtx

// The block's initialisation for `channel` (device/subdevice/channel/range) of the morva at
// `addr` and `port`: the maximum sample value kept as text, the range kept by the server for the
// conversions.
void initialiseBlock(const std::string &channel, const sockaddr_in &addr, int port, BlockCtx &block,
                     RawBlockCtx &raw);

}  // namespace bench
