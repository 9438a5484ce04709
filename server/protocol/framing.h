// The framing of a request with a header block: the server takes no request body.
#pragma once

#include <cstddef>

// True when the header lines of the request in text (length bytes: the request line, then header
// lines up to a blank line or the end of the text) announce a body: a Content-Length other than
// 0, more than one Content-Length, or any Transfer-Encoding. Such a body would otherwise be read
// as the session's next request, which a proxy in front of the server would not have checked.
bool requestHasBody(const char *text, std::size_t length);
