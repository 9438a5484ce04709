// One request as the operations see it, and the one way they answer it.
#include "request.h"

#include <cstdio>
#include <cstring>

#include "http_reply.h"
#include "reply.h"

const char kNoDeviceText[] =
    "morva: the comedi device is not opened. Try running the comedi_open function first.";

int reply(Request &rq, const char *status, const char *text) {
    return replyBytes(rq, status, text, strlen(text));
}

namespace {

// An HTTP reply with code; the body is the status token (none when null) and the text.
int replyHttp(Request &rq, int code, const char *status, const char *text, std::size_t length) {
    // A null status, as replyNothing passes, leaves rq.status as it was.
    if (status != nullptr) rq.status = status[0];
    bool keepOpen = rq.form == ReplyForm::Session;
    int sent = sendHttpMsg(code, status, text, length, rq.sock, keepOpen, rq.moreFollows);
    // Follows the form, not the send: a failed Session reply leaves ended and replied both false.
    rq.ended = !keepOpen;
    rq.replied = sent >= 0;
    return sent;
}

}  // namespace

int replyBytes(Request &rq, const char *status, const char *text, std::size_t length) {
    if (rq.form != ReplyForm::Plain) return replyHttp(rq, httpCodeFor(status), status, text, length);
    rq.status = status[0];
    // Here length is only an upper bound: sendPlainReply stops at the first NUL, while the HTTP
    // forms send all length bytes.
    int sent = sendPlainReply(status, text, rq.sock, static_cast<int>(length));
    rq.ended = true;
    return sent;
}

void refuseWithCode(Request &rq, int code, const char *text) {
    // A plain request gets no bytes here and ended stays unchanged; otherwise code replaces what
    // httpCodeFor would derive from onFailure.
    if (rq.form != ReplyForm::Plain) replyHttp(rq, code, rq.onFailure, text, strlen(text));
}

void replyNothing(Request &rq) {
    if (rq.form != ReplyForm::Plain) replyHttp(rq, kHttpNoContent, nullptr, "", 0);
}

void refuseNoDevice(Request &rq) { reply(rq, rq.onFailure, kNoDeviceText); }

bool missingParams(Request &rq, int lastPos, const char *needs) {
    // With count 3, lastPos 2 passes and lastPos 3 is refused, its entry being null.
    if (lastPos < rq.count) return false;
    char text[256];
    // Cut to 255 characters if longer; par[1] exists because a request has at least 3 tokens.
    snprintf(text, sizeof text, "%s: missing parameters; needs %s", rq.par[1], needs);
    reply(rq, rq.onFailure, text);
    return true;
}
