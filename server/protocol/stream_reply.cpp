// The head of a reply whose message is a stream.
#include "stream_reply.h"

#include "reply.h"
#include "traffic_log.h"

std::string streamReplyHead(Request &rq, const std::string &summary) {
    std::string head = rq.form == ReplyForm::Plain
                           ? std::string(htmlHeader)
                           : std::string(
                                 "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    head += rq.onSuccess;
    sendHeldReplies(rq.sock);
    logBeforeReply();
    logReply(head.data(), head.size(), summary.data(), summary.size());
    rq.status = rq.onSuccess[0];
    rq.ended = true;  // the stream ends the connection, not the request
    return head;
}
