#pragma once

// Reading the subcommands' option values: numbers, "V/T" times and
// comma-separated lists. Each gives nothing for text it cannot take whole.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quorel_time/time.hpp"

namespace quorel_media_tool {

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

}  // namespace quorel_media_tool
