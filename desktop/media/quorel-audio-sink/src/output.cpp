/*
 * Gives formats and configurations their text and turns a format's name back into its value; both
 * directions read one table, so they cannot disagree.
 */
#include "quorel_audio_sink/output.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace quorel_audio_sink::output {

namespace {

// A format added to the enum needs a row here and a larger array size, or it prints as "?" and
// cannot be found by name.
constexpr std::array<std::pair<OutputSampleFormat, std::string_view>, 10> kFormatNames{{
    {OutputSampleFormat::I8, "I8"},   {OutputSampleFormat::I16, "I16"}, {OutputSampleFormat::I32, "I32"},
    {OutputSampleFormat::I64, "I64"}, {OutputSampleFormat::U8, "U8"},   {OutputSampleFormat::U16, "U16"},
    {OutputSampleFormat::U32, "U32"}, {OutputSampleFormat::U64, "U64"}, {OutputSampleFormat::F32, "F32"},
    {OutputSampleFormat::F64, "F64"},
}};

}  // namespace

std::string_view format_name(OutputSampleFormat format) {
    for (const auto& [value, name] : kFormatNames) {
        if (value == format) {
            return name;
        }
    }
    return "?";
}

std::optional<OutputSampleFormat> format_named(std::string_view name) {
    for (const auto& [value, known] : kFormatNames) {
        // The match is exact, case included: "F32" is found, "f32" gives nothing.
        if (known == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::string OutputConfig::text() const {
    // Doubled braces print as single ones: 2 channels at 48000 give "{ channels: 2, sample_rate:
    // 48000, buffer_size: Default }".
    return fmt::format("{{ channels: {}, sample_rate: {}, buffer_size: Default }}", channels, sample_rate);
}

std::string SupportedOutputRange::text() const {
    // An empty range prints as "Unknown", never as zero bounds.
    const std::string buffer = buffer_size ? fmt::format("Range {{ min: {}, max: {} }}", buffer_size->min, buffer_size->max)
                                           : std::string("Unknown");
    return fmt::format("{{ channels: {}, min_sample_rate: {}, max_sample_rate: {}, buffer_size: {}, sample_format: {} }}",
                       channels, min_sample_rate, max_sample_rate, buffer, format_name(sample_format));
}

}  // namespace quorel_audio_sink::output
