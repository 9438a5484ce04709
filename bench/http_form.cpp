// The HTTP form of the one-shot request: the same exchange with a header block, as an HTTP client
// sends it, weighed against the plain request.
#include "http_form.h"

namespace bench {

ExchangeCtx headerFormCtx(const sockaddr_in &addr, const std::string &path) {
    return {addr,
            "GET /" + path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: morva-bench\r\nAccept: */*\r\n\r\n",
            "HTTP/1.1 200 OK\r\n"};
}

Comparison headerFormComparison(const Side &plain, const ExchangeCtx &ctx) {
    Side http = plain;
    http.ctx = &ctx;
    return Comparison("1 client, one-shot requests with a header block (HTTP form)", "x", 1, true,
                      ">= 0.91", http, &plain, "plain");
}

}  // namespace bench
