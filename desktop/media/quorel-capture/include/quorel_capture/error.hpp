#pragma once

// The capture library's error: a message naming what failed, followed by the
// underlying cause (the server's or the system's own text) when there is one.

#include <string>
#include <string_view>

namespace quorel_capture {

struct CaptureError {
    std::string message;

    // "message: cause", or the message alone when there is no cause.
    static CaptureError with_cause(std::string_view message, std::string_view cause) {
        std::string text(message);
        if (!cause.empty()) {
            text += ": ";
            text += cause;
        }
        return CaptureError{std::move(text)};
    }
};

}  // namespace quorel_capture
