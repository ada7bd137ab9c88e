/*
 * Parses an optional single sign and decimal digits into a signed 64-bit number, reporting each
 * kind of failure as an error code that describe puts into words. Digits gather below zero and the
 * sign is applied only at the end.
 */
#include "quorel_log/session_id.hpp"

#include <limits>

namespace quorel_log {

std::expected<std::int64_t, ParseIntError> parse_session_id(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(ParseIntError::Empty);
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) {
            return std::unexpected(ParseIntError::InvalidDigit);
        }
    }
    // Accumulated as a negative number, which has room for the minimum.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected(ParseIntError::InvalidDigit);
        }
        const int digit = c - '0';
        // The first test keeps value * 10 from overflowing, so it must come first. At
        // -922337203685477580 a further 8 lands exactly on kMin and passes, while a 9 fails.
        if (value < kMin / 10 || value * 10 < kMin + digit) {
            return std::unexpected(negative ? ParseIntError::NegOverflow : ParseIntError::PosOverflow);
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so negating it would overflow:
        // 9223372036854775808 fails here, while the same digits after a minus sign are returned.
        if (value == kMin) {
            return std::unexpected(ParseIntError::PosOverflow);
        }
        value = -value;
    }
    return value;
}

std::string_view describe(ParseIntError error) {
    switch (error) {
        case ParseIntError::Empty: return "cannot parse integer from empty string";
        case ParseIntError::InvalidDigit: return "invalid digit found in string";
        case ParseIntError::PosOverflow: return "number too large to fit in target type";
        case ParseIntError::NegOverflow: return "number too small to fit in target type";
    }
    return "invalid digit found in string";
}

}  // namespace quorel_log
