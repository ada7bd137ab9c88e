/*
 * Reads a whole model file into memory under a size limit, and gives its failures one common form
 * that names the file. An empty file is returned as an empty vector, so judging the content is
 * left to the parser.
 */
#include "model_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "quorel_json/debug.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_audio_filter_noise_cancelling {

namespace {

using quorel_sys::os_error_text;

}  // namespace

quorel_audio_filter::Error model_file_error(const std::filesystem::path& path, std::string_view message) {
    std::string text;
    quorel_json::debug_string(text, quorel_sys::to_utf8_lossy(path.native()));
    text += ": ";
    text += message;
    return quorel_audio_filter::Error{std::move(text)};
}

std::expected<std::vector<std::uint8_t>, quorel_audio_filter::Error> read_model_file(
    const std::filesystem::path& path, std::uintmax_t max_bytes) {
    // Opening at the end lets tellg give the size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return std::unexpected(model_file_error(path, os_error_text(errno)));
    }
    const std::streamoff size = in.tellg();
    // Tested before the cast below, which would turn -1 into a huge unsigned size.
    if (size < 0) {
        return std::unexpected(model_file_error(path, os_error_text(errno)));
    }
    // Checked before the allocation; a file of exactly max_bytes is accepted.
    if (static_cast<std::uintmax_t>(size) > max_bytes) {
        return std::unexpected(
            model_file_error(path, "the file is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // Catches a file that shrank after its size was taken.
    if (in.gcount() != size) {
        return std::unexpected(model_file_error(path, "the file could not be read to its end"));
    }
    return bytes;
}

}  // namespace quorel_audio_filter_noise_cancelling
