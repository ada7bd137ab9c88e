#pragma once

// BLAKE3 digests, the keys by which tasks are deduplicated and cached.

#include <string>
#include <string_view>

namespace quorel_blake3 {

// The 32-byte BLAKE3 digest of `data`, as 64 lowercase hexadecimal digits.
std::string hex_digest(std::string_view data);

}  // namespace quorel_blake3
