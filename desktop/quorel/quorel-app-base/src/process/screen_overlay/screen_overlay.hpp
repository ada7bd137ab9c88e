#pragma once

#include "quorel/cli.hpp"

namespace quorel::process::screen_overlay {

// The options arrive as the command line gave them.
using ScreenOverlayOptions = ScreenOverlay;

// Accepts the targets "screen" and "window"; any other ends the process.
// Nothing is drawn: the other options are accepted and not read.
void check_target(const ScreenOverlayOptions& options);

}  // namespace quorel::process::screen_overlay
