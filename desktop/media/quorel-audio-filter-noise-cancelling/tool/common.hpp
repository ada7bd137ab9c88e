#pragma once

// What the commands of `quorel-nc` share: answers on standard output, errors
// as "error <text>" with status 1, a wrong command line as status 2.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel_nc {

inline constexpr int kUsageStatus = 2;

int fail(std::string_view message);
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path, std::string& error);
bool write_file(const std::string& path, const void* data, std::size_t size);
// The shortest text that reads back as the same float.
std::string shortest(float value);

}  // namespace quorel_nc
