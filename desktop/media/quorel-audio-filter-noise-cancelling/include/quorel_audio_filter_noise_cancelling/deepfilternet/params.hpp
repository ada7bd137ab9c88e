#pragma once

// The DeepFilterNet model file "deepfilternet.tar.gz": a gzip-compressed tar
// archive with the three networks "enc.onnx", "erb_dec.onnx" and
// "df_dec.onnx", the configuration "config.ini" and the model's identifier
// "version.txt". Members are known by the last component of their path.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "quorel_audio_filter_noise_cancelling/deepfilternet/error.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/ini.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

// The target of the archive's and the enhancer's log records.
inline constexpr std::string_view kEnhancerLogTarget = "quorel_audio_filter_noise_cancelling::deepfilternet::enhancer";

// A missing member leaves its buffer or the document empty; the enhancer's
// set-up is what refuses such a record.
struct DfParams {
    IniDocument config;
    std::vector<std::uint8_t> enc;
    std::vector<std::uint8_t> erb_dec;
    std::vector<std::uint8_t> df_dec;
};

// Reads the whole archive. A network name found twice is refused, a later
// "config.ini" replaces an earlier one, and any other member is skipped with
// a warning. No network member is read past 16 MiB, no text past 64 KiB.
std::expected<DfParams, DfError> extract_models(std::span<const std::uint8_t> archive);

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
