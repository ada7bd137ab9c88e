#pragma once

// The whole-file read of a stage's model, and the form of a model file's
// errors: the file's path in quotes, then what went wrong.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "quorel_audio_filter/source.hpp"

namespace quorel_audio_filter_noise_cancelling {

// "\"<path>\": <message>".
quorel_audio_filter::Error model_file_error(const std::filesystem::path& path, std::string_view message);

// The system's error text, or a file larger than `max_bytes` (a model that
// big is no model of these stages), as model_file_error.
std::expected<std::vector<std::uint8_t>, quorel_audio_filter::Error> read_model_file(
    const std::filesystem::path& path, std::uintmax_t max_bytes);

}  // namespace quorel_audio_filter_noise_cancelling
