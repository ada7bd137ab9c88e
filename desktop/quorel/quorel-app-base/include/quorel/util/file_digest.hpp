#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quorel::util {

// The SHA-256 digest of a file's whole content as 64 lowercase hexadecimal
// digits, or why it could not be read.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace quorel::util
