#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorel_audio_buffer {

// The error of the playback audio libraries: what failed and, where an FFmpeg
// (or audio server) call failed under it, that call's own description.
struct AudioError {
    std::string message;
    std::optional<std::string> cause;

    static AudioError with_cause(std::string_view message, std::string cause) {
        return AudioError{std::string(message), std::move(cause)};
    }
    // "message: cause", or the message alone.
    std::string text() const { return cause ? message + ": " + *cause : message; }
};

}  // namespace quorel_audio_buffer
