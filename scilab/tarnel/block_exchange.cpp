// The block's exchanges with the server, its buffers, and its failures raised as simulation
// errors carrying the server's own text.
#include "block_exchange.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_console.h"
#include "questa.h"

// The simulator's routine that ends the simulation with an error message (the host supplies it
// when the block library is loaded, like cvstr_).
extern "C" void Coserror(const char *fmt, ...);

namespace tarnel {

const char kOpenProgress[] = "client:valor do socket %d\n";
const char kUpdateProgress[] =
    "client: valor do socket fora::::::::::::::::::::::::::::::::::::::::: %d\n";
const char kInitialSocket[] =
    "Valor inicial do socketttttttttttttttttttttttttttttttttttttttttttttttttt %d\n";
const char kClosedSocket[] = "depois de fechar socket:%d\n";

const char kReceiveFailure[] = "It was not possible to receive msgs from the server";
const char kReadFailure[] = "It was not possible to read from the device.";

// The entries follow the member order of RequestMessages. The request name is also the prefix
// failWithServerText looks for, so its spelling must match the server's texts.
const RequestMessages kOpenRequest = {"comedi_open",
                                      "It was not possible to receive message from server",
                                      kOpenProgress, "It was not possible to open the device!"};
const RequestMessages kMaxDataRequest = {"comedi_get_maxdata", kReceiveFailure, nullptr,
                                         kReadFailure};
const RequestMessages kRangeRequest = {"comedi_get_range", kReceiveFailure, nullptr, kReadFailure};
// Differs from kToPhysRequest only in the request name, so the printed failure lines are identical
// and only the text given to Coserror tells the two apart.
const RequestMessages kDataReadRequest = {"comedi_data_read", kReceiveFailure, kUpdateProgress,
                                          kReadFailure};
const RequestMessages kToPhysRequest = {"comedi_to_phys", kReceiveFailure, kUpdateProgress,
                                        kReadFailure};

// Neither closes the socket nor frees buffers: the error is raised, and callers return false up to
// the block's entry function, whose ending cleans up.
void fail(const Exchange &ex, const char *line, const char *detail) {
    if (questaQuiet()) {
        questaPrintError("%s\n", line);
    } else {
        std::printf("%s\n", line);
        std::fflush(stdout);
    }
    // The text goes in as an argument, never as the format, so a percent sign in a server message
    // is printed literally.
    Coserror("%s: %s", ex.blockName, detail != nullptr ? detail : line);
}

void failParameters(const Exchange &ex, const char *why) {
    char line[1200];
    std::snprintf(line, sizeof line, "comedi_net_an_in: %s", why);
    // The simulator gets the bare reason because fail puts the block name in front of it; only the
    // printed line carries the function name.
    fail(ex, line, why);
}

bool connectTo(Exchange &ex, const char *host) {
    ex.sockfd = connectToServer(host);
    // Zero counts as a failure too, matching dropExchange, which closes only descriptors above 0.
    if (ex.sockfd > 0) return true;
    char line[1200];
    std::snprintf(line, sizeof line, "It was not possible to open a connection with %s", host);
    fail(ex, line);
    return false;
}

bool sendPath(Exchange &ex, const char *path) {
    ex.sentBytes = clientSender(ex.sockfd, path);
    if (ex.sentBytes >= 0) return true;
    char line[1200];
    std::snprintf(line, sizeof line, "It was not possible to send message: '%s' to server", path);
    fail(ex, line);
    return false;
}

// Leaves the raw reply in raw and its message in text. kBroken has already raised an error, while
// kFailureStatus has not, so a caller can still recover, as exchangeToPhys does for a sample at
// the range limit.
Reply takeReply(Exchange &ex, const RequestMessages &m, char *raw, char *text) {
    char detail[1200];
    ex.receiveStatus = clientReceiver(ex.sockfd, raw);
    if (ex.receiveStatus <= 0) {
        std::snprintf(
            detail, sizeof detail, "%s: no reply from the server (%s)", m.request,
            ex.receiveStatus == 0 ? "it closed the connection" : "connection lost or timed out");
        fail(ex, m.receiveFailure, detail);
        return Reply::kBroken;
    }
    // Printed before the status is examined, so failure replies show this line as well.
    if (m.progress != nullptr) questaProgress(m.progress, ex.sockfd);
    ex.rc = checkCmdStatus(raw, text);
    if (ex.rc < 0) {
        std::snprintf(detail, sizeof detail, "%s: the server's reply cannot be taken apart",
                      m.request);
        fail(ex, m.statusFailure, detail);
        return Reply::kBroken;
    }
    // A negative rc has returned above, so 0 is success and a positive value such as 1 is the
    // server's refusal.
    return ex.rc == 0 ? Reply::kGood : Reply::kFailureStatus;
}

void failWithServerText(Exchange &ex, const RequestMessages &m, const char *text) {
    char detail[1200];
    // Texts of the server that already name the function are passed on as they are.
    size_t len = std::strlen(m.request);
    // With "comedi_open" (length 11), "comedi_open: busy" passes unchanged, while "busy" becomes
    // "comedi_open failed: busy". The colon test rejects longer names that merely begin alike.
    if (std::strncmp(text, m.request, len) == 0 && text[len] == ':')
        std::snprintf(detail, sizeof detail, "%s", text);
    else
        std::snprintf(detail, sizeof detail, "%s failed: %s", m.request, text);
    fail(ex, m.statusFailure, detail);
}

bool takeGoodReply(Exchange &ex, const RequestMessages &m, char *raw, char *text) {
    Reply r = takeReply(ex, m, raw, text);
    // kBroken gets no second error here.
    if (r == Reply::kFailureStatus) failWithServerText(ex, m, text);
    return r == Reply::kGood;
}

bool openDevice(Exchange &ex, const char *host, const char *device, char *msg, char *stat,
                char *recv) {
    if (!connectTo(ex, host)) return false;
    remoteComediOpen(device, msg);
    if (!sendPath(ex, msg) || !takeGoodReply(ex, kOpenRequest, stat, recv)) return false;
    questaProgress("comedi_open message: '%s'\n", recv);
    // Only success closes the socket here; after a failure it stays in ex for dropExchange.
    closeExchange(ex, false);
    return true;
}

void closeExchange(Exchange &ex, bool closingLine) {
    int closed = ex.sockfd;
    close(ex.sockfd);
    // Forgetting the number keeps a later dropExchange from closing a descriptor the process has
    // since reused.
    ex.sockfd = -1;
    if (closingLine) questaProgress(kClosedSocket, closed);
}

void dropExchange(Exchange &ex) {
    if (ex.sockfd > 0) close(ex.sockfd);
    ex.sockfd = -1;
}

void releaseBuffers(const BufferSlot *slots, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Freeing null does nothing, so partly filled or already released groups are accepted.
        std::free(*slots[i].buf);
        *slots[i].buf = nullptr;
    }
}

bool renewBuffers(Exchange &ex, const BufferSlot *slots, size_t n) {
    releaseBuffers(slots, n);
    for (size_t i = 0; i < n; ++i) {
        *slots[i].buf = static_cast<char *>(std::calloc(1, QUESTA_BUFFER_SIZE));
        // Buffers allocated before the failure stay in their slots until the ending releases them.
        if (*slots[i].buf == nullptr) {
            char line[128];
            std::snprintf(line, sizeof line, "Not enough space to allocate %s", slots[i].name);
            fail(ex, line);
            return false;
        }
    }
    return true;
}

bool claimInstance(Exchange &ex, const scicos_block *&owner, const scicos_block *block) {
    if (owner == nullptr || owner == block) {
        owner = block;
        return true;
    }
    char line[400];
    std::snprintf(line, sizeof line,
                  "comedi_net_an_in: one instance per simulation is supported and this diagram "
                  "has a second one; use the MORVA_AI/AO/DI/DO blocks (the MORVA_AI block "
                  "family) for several channels");
    // Skips the 18-character prefix, so the simulator's text starts at "one instance".
    fail(ex, line, line + std::strlen("comedi_net_an_in: "));
    return false;
}

}  // namespace tarnel
