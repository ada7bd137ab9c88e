#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorel::process::screen_overlay {

struct ScreenOverlayOptions {
    std::string target;
    std::uint32_t target_id = 0;
    std::optional<std::int32_t> region_x;
    std::optional<std::int32_t> region_y;
    std::optional<std::int32_t> region_width;
    std::optional<std::int32_t> region_height;
};

// Accepts the targets "screen" and "window"; any other ends the process.
// Nothing is drawn: the other options are accepted and not read.
void check_target(const ScreenOverlayOptions& options);

}  // namespace quorel::process::screen_overlay
