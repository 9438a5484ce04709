// Command executor: runs one accepted request and leaves its connection closed.
#include "executor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "console.h"
#include "reply.h"
#include "server_files.h"
#include "settings.h"

static const char nullDevErr[] =
    "morva: the comedi device is not opened. Try running the comedi_open function first.";

void nullDev(const char *onSignal, int socket) {
    sendMsg(onSignal, nullDevErr, socket, static_cast<int>(strlen(nullDevErr)));
}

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
};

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

int countTokens(char **par) {
    int count = 0;
    while (count < kParamCount && par[count] != nullptr) count++;
    return count;
}

}  // namespace

bool knownFunction(const char *name) { return findOperation(name) != nullptr; }

int reply(Request &rq, const char *status, const char *text) {
    rq.status = status[0];
    if (rq.form == ReplyForm::Plain) {
        int sent = sendMsg(status, text, rq.sock, static_cast<int>(strlen(text)));
        rq.closed = true;
        return sent;
    }
    bool keepOpen = rq.form == ReplyForm::Session;
    int sent = sendSessionMsg(status, text, rq.sock, keepOpen, rq.moreFollows);
    rq.closed = !keepOpen;
    rq.replied = sent >= 0;
    return sent;
}

void refuseNoDevice(Request &rq) { reply(rq, rq.onFailure, nullDevErr); }

bool missingParams(Request &rq, int lastPos, const char *needs) {
    if (lastPos < rq.count) return false;
    char text[256];
    snprintf(text, sizeof text, "%s: missing parameters; needs %s", rq.par[1], needs);
    reply(rq, rq.onFailure, text);
    return true;
}

const char *quotedToken(const char *token, char *out, int size) {
    std::string text = escapeText(token, strlen(token));
    snprintf(out, static_cast<size_t>(size), "%s", text.c_str());
    return out;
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
    if (refusedBySwitch(rq, *op)) return Outcome::Done;
    if (op->guard == Guard::SetUp && rq.form != ReplyForm::Plain) {
        // A program's output has no length known beforehand to frame it in a session's reply.
        char text[256];
        snprintf(text, sizeof text,
                 "%s: set-up commands are not served in a session; send this request without "
                 "Connection: keep-alive",
                 rq.par[1]);
        reply(rq, rq.onFailure, text);
        return Outcome::Done;
    }
    if (op->run == nullptr) return Outcome::Done;
    Outcome outcome = op->run(rq);
    // Peers refused while the program runs are recorded after this exchange's records.
    if (outcome == Outcome::Waiting) logHoldDenials(true);
    return outcome;
}

void childEnded(Request &rq, int wstatus) {
    setupChildEnded(rq, wstatus);
}

bool finishRequest(Request &rq) {
    bool kept = rq.form == ReplyForm::Session && rq.replied && !rq.closed;
    if (!rq.closed && !kept) {
        // shutdown first: a program's background process that still holds the connection must
        // not keep the client waiting for its end. A pipeline's replies held so far go before.
        sendHeldReplies(rq.sock);
        shutdown(rq.sock, SHUT_WR);
        close(rq.sock);
        rq.closed = true;
    }
    if (rq.debug != nullptr) fclose(rq.debug);
    rq.debug = nullptr;
    logHoldDenials(false);
    return kept;
}

void execComedi(int newSockfd, char **par) {
    std::unique_ptr<Request> rq(new Request);
    if (!beginRequest(*rq, newSockfd, par)) {
        close(newSockfd);
        return;
    }
    if (execute(*rq) == Outcome::Waiting) {
        int wstatus = 0;
        if (childFinished(*rq, wstatus, true)) childEnded(*rq, wstatus);
    }
    finishRequest(*rq);
}
