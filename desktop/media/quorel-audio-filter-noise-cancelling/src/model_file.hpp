#pragma once

// The whole-file read of a stage's model, with the system's error text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "quorel_audio_filter/source.hpp"

namespace quorel_audio_filter_noise_cancelling {

std::expected<std::vector<std::uint8_t>, quorel_audio_filter::Error> read_model_file(
    const std::filesystem::path& path);

}  // namespace quorel_audio_filter_noise_cancelling
