// Well-formed UTF-8: the one check of whether bytes are text that JSON and the page may carry.
#pragma once

#include <cstddef>
#include <string_view>

// The length (1 to 4) of the well-formed UTF-8 sequence that text starts with, or 0 when it
// does not start with one: a stray continuation byte, a cut sequence, an overlong form, a
// surrogate (U+D800 to U+DFFF) or a value above U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text);

// Whether the whole text is well-formed UTF-8.
bool validUtf8(std::string_view text);
