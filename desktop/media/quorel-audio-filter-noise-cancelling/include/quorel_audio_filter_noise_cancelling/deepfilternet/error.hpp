#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

// What failed, in the stage's own words, and the reader's or parser's error
// under it where there is one.
struct DfError {
    std::string message;
    std::optional<std::string> cause;

    static DfError with_cause(std::string_view message, std::string cause) {
        return DfError{std::string(message), std::move(cause)};
    }
    // "message: cause", or the message alone.
    std::string text() const { return cause ? message + ": " + *cause : message; }
};

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
