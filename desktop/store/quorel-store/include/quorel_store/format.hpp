#pragma once

// Store values in log lines: `quorel_log::info(target, "{}", command)` writes
// the value's diagnostic text.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quorel_store/model.hpp"

template <typename T>
    requires quorel_store::IsModelType<T>::value
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    auto format(const T& value, fmt::format_context& context) const {
        const std::string text = quorel_store::debug_text(value);
        return fmt::formatter<std::string_view>::format(text, context);
    }
};
