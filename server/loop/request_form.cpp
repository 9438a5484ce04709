// How a connection's request is answered: its reply form, refusals in it, and their counts.
#include "request_form.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "http_reply.h"
#include "parser.h"
#include "protocol.h"
#include "reader.h"
#include "reply.h"
#include "settings.h"
#include "stats.h"

// Turns a connection's flags into a reply form, and that form into what a refusal sends and
// whether the connection outlives it. The session flag set here is not cleared again here, so the
// shared counter rises once per connection, and a session that stops asking for keep-alive gets
// SessionEnd, not Plain. The counting functions ignore the form and go by the bytes received.
ReplyForm replyFormFor(Connection &c, int &sessions) {
    if (c.keepAlive && !c.session && sessions < settings.maxSessions) {
        c.session = true;
        stats.sessions = ++sessions;
    }
    if (c.session) return c.keepAlive ? ReplyForm::Session : ReplyForm::SessionEnd;
    return c.http ? ReplyForm::SessionEnd : ReplyForm::Plain;
}

// Early bytes alone are not enough: they must also read as a request that keeps the session.
bool pipelineFollows(const Connection &c, ReplyForm form) {
    return form == ReplyForm::Session && !c.early.empty() &&
           sessionRequest(c.early.data(), c.early.size()).keepAlive;
}

bool refuseRequest(Connection &c, ReplyForm form, int code, const char *text) {
    if (form == ReplyForm::Plain) return false;
    bool keepOpen = form == ReplyForm::Session;
    // A failed send ends the session even in the Session form.
    int sent = sendHttpMsg(code, "1\n\n", text, strlen(text), c.fd.get(), keepOpen,
                           pipelineFollows(c, form));
    return keepOpen && sent >= 0;
}

void refuseHeadTooLong(Connection &c) {
    static const std::string text = "morva: the request's header block is longer than " +
                                    std::to_string(kHeaderBlockSize) + " bytes";
    stats.rejected++;
    printf("morva: the header block from %s is longer than %d bytes: refused\n", c.address,
           kHeaderBlockSize);
    // SessionEnd makes the result false whatever the send does, so it is not looked at.
    refuseRequest(c, ReplyForm::SessionEnd, kHttpHeadersTooLarge, text.c_str());
}

void countRejected(const Connection &c, int tokensFound) {
    if (c.reader.received == 0) {
        stats.empty++;
        if (consoleVerbose()) rejectRequest(tokensFound);
        return;
    }
    stats.rejected++;
    rejectRequest(tokensFound);
}

bool emptyReset(const Connection &c) {
    // A reset after the first byte is left uncounted here.
    if (c.reader.received != 0 || c.reader.error != ECONNRESET) return false;
    stats.empty++;
    return !consoleVerbose();
}
