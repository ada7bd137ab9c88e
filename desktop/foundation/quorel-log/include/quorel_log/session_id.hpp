#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace quorel_log {

enum class ParseIntError { Empty, InvalidDigit, PosOverflow, NegOverflow };

// A decimal signed 64-bit number: an optional "+" or "-", then one or more
// digits and nothing else.
std::expected<std::int64_t, ParseIntError> parse_session_id(std::string_view text);

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string_view describe(ParseIntError error);

}  // namespace quorel_log
