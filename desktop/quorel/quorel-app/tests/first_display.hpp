#pragma once

// The id of the X server's first display as the capture sources name it,
// for tests that capture it; empty when there is none.

#include <string>

#include "quorel_capture/screen_source.hpp"

namespace quorel::testing {

inline std::string first_display_id() {
    auto sources = quorel_capture::linux::capture::screen::source::enumerate();
    if (sources) {
        for (const auto& source : *sources) {
            if (!source->kind().is_window) {
                return source->id();
            }
        }
    }
    return {};
}

}  // namespace quorel::testing
