#pragma once

// Media ids in the form the program makes (36 characters, lower-case hex
// in groups of 8-4-4-4-12), named after a short word so a test still reads:
// made_id("rec") is "72656300-0000-0000-0000-000000000000". The bytes of the
// word (at most 16) are its hex digits, so ids sort as their words do.

#include <cstdio>
#include <string>
#include <string_view>

namespace quorel::testing {

inline std::string made_id(std::string_view word) {
    std::string hex;
    for (std::size_t at = 0; at < 16; ++at) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", at < word.size() ? static_cast<unsigned char>(word[at]) : 0U);
        hex += digits;
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace quorel::testing
