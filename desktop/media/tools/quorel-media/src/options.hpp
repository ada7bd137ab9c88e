/*
 * Turns command-line text into typed values. Times, lists and channel counts all go through
 * parse_number, so its strictness about stray characters and ranges carries over to them. Nothing
 * is kept between calls and no reason is given for a refusal; run_mux and parse_options turn an
 * empty result into the usage status.
 */
#pragma once

// Reading the subcommands' option values: numbers, "V/T" times and
// comma-separated lists. Each gives nothing for text it cannot take whole.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_time/time.hpp"

namespace quorel_media_tool {

// `from_chars` skips no blanks and takes no leading plus sign. "12x" fails because reading stops
// before the end, and "300" fails for an 8-bit T as out of range.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "V/T": V ticks (signed) of 1/T second, T above 0.
inline std::optional<quorel_time::Time> parse_time(std::string_view text) {
    // Splits at the first slash, so "1/2/3" leaves "2/3" as the timescale, which parse_number
    // refuses.
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto value = parse_number<std::int64_t>(text.substr(0, slash));
    const auto timescale = parse_number<std::int32_t>(text.substr(slash + 1));
    if (!value || !timescale || *timescale <= 0) {
        return std::nullopt;
    }
    return quorel_time::Time{*value, *timescale};
}

// "A,B,C": at least one item.
template <typename T>
std::optional<std::vector<T>> parse_list(std::string_view text) {
    std::vector<T> items;
    while (true) {
        const std::size_t comma = text.find(',');
        // Without a comma, `substr` takes all the remaining text, so the last item needs no
        // special case. "1,,2" and "1," are refused because an empty item is not a number.
        const auto item = parse_number<T>(text.substr(0, comma));
        if (!item) {
            return std::nullopt;
        }
        items.push_back(*item);
        if (comma == std::string_view::npos) {
            return items;
        }
        text.remove_prefix(comma + 1);
    }
}

// "BGRA", "RGBA" or "NV12".
inline std::optional<quorel_sample::VideoSampleFormat> parse_format(std::string_view text) {
    for (const auto format : {quorel_sample::VideoSampleFormat::BGRA, quorel_sample::VideoSampleFormat::RGBA,
                              quorel_sample::VideoSampleFormat::NV12}) {
        if (text == quorel_sample::video_sample_format_name(format)) {
            return format;
        }
    }
    return std::nullopt;
}

// "Mono", "Stereo" or a channel count above 0.
inline std::optional<quorel_sample::AudioSampleChannelLayout> parse_layout(std::string_view text) {
    if (text == "Mono") {
        return quorel_sample::AudioSampleChannelLayout::mono();
    }
    if (text == "Stereo") {
        return quorel_sample::AudioSampleChannelLayout::stereo();
    }
    // "2" gives `custom(2)` here and not `stereo()`; only the words choose the named layouts.
    if (const auto channels = parse_number<std::uint32_t>(text); channels && *channels > 0) {
        return quorel_sample::AudioSampleChannelLayout::custom(*channels);
    }
    return std::nullopt;
}

}  // namespace quorel_media_tool
