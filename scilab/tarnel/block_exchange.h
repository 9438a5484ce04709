// One request/reply exchange of the block with the server, the block's message buffers, and how
// a failure of the block reaches the simulator: as a simulation error, never as the end of the
// host process.
#pragma once

#include <cstddef>

extern "C" {
#include <scicos_block4.h>
}

#define TARNEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace tarnel {

// The exchange in progress and the last results of the client calls, and the name the block
// has in the simulator's palette, under which its errors are raised.
struct Exchange {
    const char *blockName;
    int sockfd = -1;
    int sentBytes = 0;
    int receiveStatus = 0;
    int rc = -1;
};

// What one kind of request prints; a null progress line is not printed.
struct RequestMessages {
    const char *request;  // the server function, for error texts
    const char *receiveFailure;
    const char *progress;
    const char *statusFailure;
};

extern const RequestMessages kOpenRequest;
extern const RequestMessages kMaxDataRequest;
extern const RequestMessages kRangeRequest;
extern const RequestMessages kDataReadRequest;
extern const RequestMessages kToPhysRequest;

extern const char kInitialSocket[];

// Ends the simulation with an error: prints line as the block always printed it (on standard
// error in quiet mode), then hands "<block name>: <detail>" (detail null: the line) to the
// simulator, which stops the simulation with it and calls the blocks' endings.
void fail(const Exchange &ex, const char *line, const char *detail = nullptr);
// The same for a text of the block's own: "comedi_net_an_in: <why>" printed.
void failParameters(const Exchange &ex, const char *why);

bool connectTo(Exchange &ex, const char *host);
bool sendPath(Exchange &ex, const char *path);

enum class Reply {
    kGood,           // a reply with the server's success status
    kFailureStatus,  // the server's failure reply; its text is in the message buffer
    kBroken,         // no usable reply; already failed
};
Reply takeReply(Exchange &ex, const RequestMessages &m, char *raw, char *text);
// A failure reply ends the simulation with the server's own text.
void failWithServerText(Exchange &ex, const RequestMessages &m, const char *text);
// takeReply, where a failure reply fails the block.
bool takeGoodReply(Exchange &ex, const RequestMessages &m, char *raw, char *text);

// The device opened on its own connection (comedi_open), as both blocks do at initialisation:
// msg, stat and recv are the request's, its raw reply's and its message's buffers.
bool openDevice(Exchange &ex, const char *host, const char *device, char *msg, char *stat,
                char *recv);

// Closes the exchange's socket; prints the closing line when one is given.
void closeExchange(Exchange &ex, bool closingLine);
// Closes a socket left open by a failure, silently.
void dropExchange(Exchange &ex);

// A buffer pointer of a body's state and the name its allocation failure reports.
struct BufferSlot {
    char **buf;
    const char *name;
};
#define TARNEL_SLOT(state, name) \
    tarnel::BufferSlot {         \
        &state.name, #name       \
    }

void releaseBuffers(const BufferSlot *slots, size_t n);
// Replaces the buffers of a group, so that calling it again never leaks the previous set.
bool renewBuffers(Exchange &ex, const BufferSlot *slots, size_t n);

template <size_t N>
void releaseBuffers(const BufferSlot (&slots)[N]) {
    releaseBuffers(slots, N);
}
template <size_t N>
bool renewBuffers(Exchange &ex, const BufferSlot (&slots)[N]) {
    return renewBuffers(ex, slots, N);
}

// One instance per process: a block initialising while another one holds the state is refused
// (false, simulation error raised). The same block initialising again simply starts over.
bool claimInstance(Exchange &ex, const scicos_block *&owner, const scicos_block *block);

}  // namespace tarnel
