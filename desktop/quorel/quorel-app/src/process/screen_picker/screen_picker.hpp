#pragma once

#include <string_view>

namespace quorel::process::screen_picker {

// Runs the picker for the mode named by `mode` ("screen", "window" or
// "region"), prints the outcome as one JSON line and ends the process.
[[noreturn]] void run(std::string_view mode);

}  // namespace quorel::process::screen_picker
