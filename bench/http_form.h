// The HTTP form of the one-shot request: the same exchange with a header block, as an HTTP client
// sends it, weighed against the plain request.
#pragma once

#include <netinet/in.h>

#include <string>

#include "comparison.h"
#include "work.h"

namespace bench {

// The one-shot request of exchange mode as an HTTP client sends it, with a header block.
ExchangeCtx headerFormCtx(const sockaddr_in &addr, const std::string &path);

// One client's header-bearing one-shot requests (`ctx`) against the same client's plain ones
// (`plain`), both to morva: the cost of the HTTP form. `plain` and `ctx` must outlive it.
Comparison headerFormComparison(const Side &plain, const ExchangeCtx &ctx);

}  // namespace bench
