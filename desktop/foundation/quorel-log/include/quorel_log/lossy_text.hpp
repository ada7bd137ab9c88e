#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorel_log {

// File names are bytes on Linux; as text, every byte that does not start a
// well-formed UTF-8 sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

inline std::string file_name_text(const std::filesystem::path& path) { return to_utf8_lossy(path.filename().native()); }

}  // namespace quorel_log
