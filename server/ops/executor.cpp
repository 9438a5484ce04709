// Command executor: the operation table, the start and end of each request around its
// operation, and the whole request in one call.
#include "executor.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "acquire_op.h"
#include "console.h"
#include "device_ops.h"
#include "fd.h"
#include "protocol.h"
#include "reply.h"
#include "server_files.h"
#include "settings.h"
#include "setup_cmds.h"
#include "traffic_log.h"

namespace {

// What a switch of the server can refuse.
enum class Guard { None, SetUp, Write };

struct Operation {
    const char *name;
    Outcome (*run)(Request &);  // null: recognised, nothing to do
    Guard guard = Guard::None;
};

template <void (*op)(Request &)>
Outcome done(Request &rq) {
    op(rq);
    return Outcome::Done;
}

const Operation operations[] = {
    {"comedi_open", done<opOpen>},
    {"comedi_config", opConfig, Guard::SetUp},
    {"comedi_close", nullptr},
    {"comedi_get_n_subdevices", done<opGetNSubdevices>},
    {"comedi_dio_read", done<opDioRead>},
    {"comedi_dio_write", done<opDioWrite>, Guard::Write},
    {"comedi_dio_config", done<opDioConfig>, Guard::Write},
    {"comedi_data_read", done<opDataRead>},
    {"comedi_data_write", done<opDataWrite>, Guard::Write},
    {"comedi_get_maxdata", done<opGetMaxdata>},
    {"comedi_to_phys", done<opToPhys>},
    {"comedi_from_phys", done<opFromPhys>},
    {"comedi_modprobe", opModprobe, Guard::SetUp},
    {"comedi_get_range", done<opGetRange>},
    {"comedi_data_read_phys", done<opDataReadPhys>},
    {"comedi_data_write_phys", done<opDataWritePhys>, Guard::Write},
    {"comedi_board_info", done<opBoardInfo>},
    {"comedi_acquire", opAcquire},
};

constexpr int kOperationCount = sizeof operations / sizeof operations[0];

const Operation *findOperation(const char *name) {
    for (const Operation &op : operations)
        if (strcmp(op.name, name) == 0) return &op;
    return nullptr;
}

// True, after the failure reply, when --no-setup or --read-only refuses the operation: nothing of
// it runs, not even the checks of its parameters.
bool refusedBySwitch(Request &rq, const Operation &op) {
    const char *why = op.guard == Guard::SetUp && settings.noSetup
                          ? "set-up commands are disabled on this server"
                      : op.guard == Guard::Write && settings.readOnly
                          ? "writing is disabled on this server (read-only)"
                          : nullptr;
    if (why == nullptr) return false;
    char text[kBufferSize + 64];
    snprintf(text, sizeof text, "%s: %s", op.name, why);
    printf("morva: %s\n", text);
    reply(rq, rq.onFailure, text);
    return true;
}

// A program's output has no length known beforehand to frame it in a session's reply.
bool refusedInSession(Request &rq, const Operation &op) {
    if (op.guard != Guard::SetUp || rq.form == ReplyForm::Plain) return false;
    char text[256];
    snprintf(text, sizeof text,
             "%s: set-up commands are not served in a session; send this request without "
             "Connection: keep-alive",
             rq.par[1]);
    reply(rq, rq.onFailure, text);
    return true;
}

int countTokens(char **par) {
    int count = 0;
    while (count < kParamCount && par[count] != nullptr) count++;
    return count;
}

}  // namespace

bool knownFunction(const char *name) { return findOperation(name) != nullptr; }

const char *functionName(int index) {
    return index >= 0 && index < kOperationCount ? operations[index].name : nullptr;
}

bool beginRequest(Request &rq, int sock, char **par) {
    rq.sock = sock;
    rq.par = par;
    rq.count = countTokens(par);
    rq.debug = debugOpen();
    return rq.debug != nullptr;
}

Outcome execute(Request &rq) {
    const Operation *op = findOperation(rq.par[1]);
    if (op == nullptr) {
        printf("server: function %s is not supported by this server or does not exist.\n",
               rq.par[1]);
        return Outcome::Done;
    }
    trace("function = %s\n", rq.par[1]);
    if (refusedBySwitch(rq, *op) || refusedInSession(rq, *op)) return Outcome::Done;
    if (op->run == nullptr) return Outcome::Done;
    Outcome outcome = op->run(rq);
    // Peers refused while the program runs are recorded after this exchange's records.
    if (outcome == Outcome::Waiting) logHoldDenials(true);
    return outcome;
}

void childEnded(Request &rq, int wstatus) { setupChildEnded(rq, wstatus); }

bool finishRequest(Request &rq) {
    bool kept = rq.form == ReplyForm::Session && rq.replied && !rq.ended;
    if (!rq.ended && !kept) {
        // shutdown: a program's background process that still holds the connection must not
        // keep the client waiting for its end. A pipeline's replies held so far go before.
        sendHeldReplies(rq.sock);
        shutdown(rq.sock, SHUT_WR);
        rq.ended = true;
    }
    if (rq.debug != nullptr) fclose(rq.debug);
    rq.debug = nullptr;
    rq.pending.reset();
    logHoldDenials(false);
    return kept;
}

void nullDev(const char *onSignal, int socket) {
    sendMsg(onSignal, kNoDeviceText, socket, static_cast<int>(strlen(kNoDeviceText)));
}

void execComedi(int newSockfd, char **par) {
    Fd connection(newSockfd);
    Request rq;
    if (!beginRequest(rq, connection.get(), par)) return;
    if (execute(rq) == Outcome::Waiting) {
        int wstatus = 0;
        if (childFinished(rq, wstatus, true)) childEnded(rq, wstatus);
    }
    finishRequest(rq);
}
