#pragma once

#include <optional>
#include <string_view>

#include "quorel_store/model_screen_picker.hpp"

namespace quorel_screen_picker {

// The mode a command line names: "screen", "window" or "region".
std::optional<quorel_store::ScreenPickerMode> mode_named(std::string_view name);

// Shows the picker and blocks until the user confirms or cancels, or it fails.
quorel_store::ScreenPickerResult pick(quorel_store::ScreenPickerMode mode);

}  // namespace quorel_screen_picker
