#pragma once

#include "quorel_store/model_screen_picker.hpp"

namespace quorel_screen_picker {

// Shows the picker and blocks until the user confirms or cancels, or it fails.
quorel_store::ScreenPickerResult pick(quorel_store::ScreenPickerMode mode);

}  // namespace quorel_screen_picker
