/*
 * Checks the overlay's target by exact, case-sensitive match, so "Screen" or an empty target
 * panics with the rejected value in the message.
 */
#include "process/screen_overlay/screen_overlay.hpp"

#include "quorel_panic/panic.hpp"

namespace quorel::process::screen_overlay {

void check_target(const ScreenOverlayOptions& options) {
    if (options.target == "screen" || options.target == "window") {
        return;
    }
    quorel_panic::panic("Invalid target: {}", options.target);
}

}  // namespace quorel::process::screen_overlay
