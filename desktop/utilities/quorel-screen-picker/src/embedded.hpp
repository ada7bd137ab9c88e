#pragma once

// The page's texts, compiled in from a source generated at build time.

#include <string_view>

namespace quorel_screen_picker::detail {

// The bridge script with its "###WINDOW_ID###" and "###UNIT_MODE###" placeholders.
std::string_view bridge_template();

}  // namespace quorel_screen_picker::detail
