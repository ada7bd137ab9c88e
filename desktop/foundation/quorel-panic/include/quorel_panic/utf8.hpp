#pragma once

#include <cstddef>
#include <string_view>

namespace quorel_panic {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF. Process arguments and environment values arrive as
// bytes and are only used as text when this holds.
bool is_valid_utf8(std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when it does not start with one (or is empty).
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace quorel_panic
