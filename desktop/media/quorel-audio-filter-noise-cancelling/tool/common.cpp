/*
 * Gives the commands one way to report an error, to move whole files between disk and memory and
 * to print floats; a failed read fills the caller's error text, while a failed write just returns
 * false.
 */
#include "common.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>

#include "quorel_sys/error_text.hpp"

namespace quorel_nc {

int fail(std::string_view message) {
    std::cout << "error " << message << '\n';
    return 1;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Could not read " + path + ": " + quorel_sys::errno_text(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        error = "Could not read " + path;
        return std::nullopt;
    }
    return bytes;
}

bool write_file(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes what is still buffered, so a late write error shows in the stream state
    // tested next.
    out.close();
    return static_cast<bool>(out);
}

std::string shortest(float value) {
    std::array<char, 32> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    // to_chars adds no terminating null, so the length comes from result.ptr.
    return {text.data(), result.ptr};
}

}  // namespace quorel_nc
