#pragma once

// Bytes that come from the operating system (arguments, environment values,
// file names, window titles, device names) turned into text.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorel_sys {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF. Process arguments and environment values arrive as
// bytes and are only used as text when this holds.
bool is_valid_utf8(std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when it does not start with one (or is empty).
std::size_t utf8_sequence_length(std::string_view text);

// Every byte that does not start a well-formed UTF-8 sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// A path's last component as text (file names are bytes on Linux).
inline std::string file_name_text(const std::filesystem::path& path) { return to_utf8_lossy(path.filename().native()); }

}  // namespace quorel_sys
