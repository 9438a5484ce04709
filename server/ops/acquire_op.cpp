// The main port's timed acquisition, comedi_acquire.
#include "acquire_op.h"

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "access.h"
#include "acquire_params.h"
#include "acquire_stream.h"
#include "acquisition.h"
#include "console.h"
#include "params.h"
#include "stream_reply.h"

namespace {

// Turns a comedi_acquire request into a running acquisition whose data is sent after the handler
// returns. opAcquire first checks the parameters and that the caller can stream, then starts the
// acquisition and wraps it in a stream owned by rq.pending. A failure at any step is answered with
// a reply and ends as Outcome::Done, with rq.pending not set here.
constexpr const char *kName = "comedi_acquire: ";

// Returns Done so that a caller can send the refusal and leave in one statement.
Outcome refuse(Request &rq, const std::string &why) {
    reply(rq, rq.onFailure, (kName + why).c_str());
    return Outcome::Done;
}

std::string peerOf(int sock) {
    struct sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    // This text stays when getpeername fails, so a lost peer does not stop the request.
    char text[INET6_ADDRSTRLEN] = "unknown";
    if (getpeername(sock, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0)
        peerAddressText(addr, text);
    return text;
}

// The request's texts into an AcquisitionRequest; false after the refusal.
bool readParams(Request &rq, AcquisitionRequest &a) {
    std::uint32_t subdevice = 0, range = 0;
    // intParam answers a bad number itself; the parsers below only fill why, so their failures go
    // through refuse.
    if (!intParam(rq, 3, "subdevice", subdevice) || !intParam(rq, 5, "range", range)) return false;
    std::string why;
    // Evaluation stops at the first text that fails, so why describes that one.
    if (!parseChannelList(rq.par[4], a.channels, why) || !parseRate(rq.par[6], a.rate, why) ||
        !parseSamples(rq.par[7], a.scans, why)) {
        refuse(rq, why);
        return false;
    }
    a.path = acquireDevicePath(rq.par[2]);
    a.device = acquireDeviceNumber(rq.par[2]);
    a.subdevice = subdevice;
    a.range = range;
    a.client = peerOf(rq.sock);
    return true;
}

std::string summary(const Acquisition &a) {
    return "[acquisition stream: " + a.request().path + " subdevice " +
           std::to_string(a.request().subdevice) + ", " + a.description() + "]";
}

}  // namespace

Outcome opAcquire(Request &rq) {
    if (missingParams(rq, 7, "device/subdevice/channels/range/rate/samples")) return Outcome::Done;
    if (!rq.canStream) return refuse(rq, "acquisitions are served by the server's event loop only");
    AcquisitionRequest asked;
    if (!readParams(rq, asked)) return Outcome::Done;
    std::string why;
    Refusal kind = Refusal::Parameter;
    std::unique_ptr<Acquisition> acquisition = Acquisition::start(asked, why, kind);
    if (!acquisition) return refuse(rq, why);
    trace("morva: acquisition for %s: %s subdevice %u, %s\n", asked.client.c_str(),
          asked.path.c_str(), asked.subdevice, acquisition->description().c_str());
    // The summary has to be built before the next statement moves the acquisition into the stream
    // and leaves this pointer null.
    std::string head = streamReplyHead(rq, summary(*acquisition));
    rq.pending = std::make_unique<AcquisitionStream>(std::move(acquisition), head);
    return Outcome::Streaming;
}
