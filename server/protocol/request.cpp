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

int replyBytes(Request &rq, const char *status, const char *text, std::size_t length) {
    rq.status = status[0];
    if (rq.form == ReplyForm::Plain) {
        int sent = sendPlainReply(status, text, rq.sock, static_cast<int>(length));
        rq.ended = true;
        return sent;
    }
    bool keepOpen = rq.form == ReplyForm::Session;
    int sent = sendHttpMsg(httpCodeFor(status), status, text, length, rq.sock, keepOpen,
                           rq.moreFollows);
    rq.ended = !keepOpen;
    rq.replied = sent >= 0;
    return sent;
}

void refuseNoDevice(Request &rq) { reply(rq, rq.onFailure, kNoDeviceText); }

bool missingParams(Request &rq, int lastPos, const char *needs) {
    if (lastPos < rq.count) return false;
    char text[256];
    snprintf(text, sizeof text, "%s: missing parameters; needs %s", rq.par[1], needs);
    reply(rq, rq.onFailure, text);
    return true;
}
