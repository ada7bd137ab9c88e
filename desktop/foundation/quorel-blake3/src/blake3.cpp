/*
 * Hashes the input in one pass with the BLAKE3 C library and writes the digest out as text, using
 * a fresh hasher for each call, so calls share no state.
 */
#include "quorel_blake3/blake3.hpp"

#include <array>
#include <cstdint>

#include "blake3.h"

namespace quorel_blake3 {

std::string hex_digest(std::string_view data) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data.data(), data.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    // The high nibble comes first: byte 0xaf gives "af".
    for (const std::uint8_t byte : digest) {
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0xf];
    }
    return out;
}

}  // namespace quorel_blake3
