#pragma once

#include <string>
#include <string_view>

namespace quorel_playback {

// The error of a session or of a source call, its message chain joined by
// ": ", outermost first.
struct Error {
    std::string message;

    // `context` in front of a cause's message.
    static Error with_context(std::string_view context, std::string_view cause) {
        std::string message(context);
        message += ": ";
        message += cause;
        return Error{std::move(message)};
    }
};

}  // namespace quorel_playback
