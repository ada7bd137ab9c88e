#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quorel_json::detail {

// The high bit of each byte of `word` (eight bytes of text, the first in the
// lowest byte) that a string does not hold as it is: a quotation mark,
// backslash or control character, and with `stop_at_high` any byte of 0x80
// and up too (the start of a longer UTF-8 sequence). A byte's high bit is set
// in each test where that byte matches, and where a byte of 0x80 and up
// passes through, which is masked out unless those bytes count. Only the
// lowest bit set is exact, which is the one wanted.
inline std::uint64_t stop_bytes(std::uint64_t word, bool stop_at_high) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    const std::uint64_t special =
        ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((word - ones * 0x20) & ~word);
    return stop_at_high ? (special | word) & highs : special & ~word & highs;
}

// The end of the run of bytes at `p` that a string holds as they are (see
// `stop_bytes`). Eight bytes at a time while they last: the common case of
// string content.
inline const char* plain_run(const char* p, const char* end, bool stop_at_high) {
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (const std::uint64_t found = stop_bytes(word, stop_at_high); found != 0) {
            return p + std::countr_zero(found) / 8;
        }
        p += 8;
    }
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || (stop_at_high && c >= 0x80)) {
            break;
        }
        ++p;
    }
    return p;
}

}  // namespace quorel_json::detail
