#include "model_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace quorel_audio_filter_noise_cancelling {

std::expected<std::vector<std::uint8_t>, quorel_audio_filter::Error> read_model_file(
    const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int code = errno;
        return std::unexpected(
            quorel_audio_filter::Error{std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"});
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::unexpected(quorel_audio_filter::Error{"Could not read " + path.string()});
    }
    return bytes;
}

}  // namespace quorel_audio_filter_noise_cancelling
