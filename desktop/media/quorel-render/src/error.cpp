/*
 * Keeps an error as a chain of messages, outermost first, and joins them with colons for display;
 * times are written as decimal seconds.
 */
#include "quorel_render/error.hpp"

#include <charconv>

namespace quorel_render {

// Consumes the error it is called on: adding "Open" to "no file" yields the text "Open: no file".
RenderError RenderError::context(std::string outer) && {
    chain.insert(chain.begin(), std::move(outer));
    return std::move(*this);
}

std::string RenderError::text() const {
    std::string text;
    for (const std::string& message : chain) {
        if (!text.empty()) {
            text += ": ";
        }
        text += message;
    }
    return text;
}

std::string time_text(double seconds) {
    // The largest double has 309 integer digits in fixed notation.
    char buffer[400];
    // The digits carry no terminating zero, so the string is cut at the returned pointer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

std::string time_text(quorel_time::Ticks t) { return time_text(quorel_time::seconds(t)); }

}  // namespace quorel_render
