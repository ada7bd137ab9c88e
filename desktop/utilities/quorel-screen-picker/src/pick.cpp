/*
 * Maps the exact, lowercase mode names to their enum values, with no value for other text, and
 * answers a pick with an error result at once, whatever the mode, without opening a window.
 */
#include "quorel_screen_picker/pick.hpp"

namespace quorel_screen_picker {

std::optional<quorel_store::ScreenPickerMode> mode_named(std::string_view name) {
    if (name == "screen") {
        return quorel_store::ScreenPickerMode::Screen;
    }
    if (name == "window") {
        return quorel_store::ScreenPickerMode::Window;
    }
    if (name == "region") {
        return quorel_store::ScreenPickerMode::Region;
    }
    return std::nullopt;
}

quorel_store::ScreenPickerResult pick(quorel_store::ScreenPickerMode /*mode*/) {
    return quorel_store::ScreenPickerResult{std::string("The screen picker is not available in this build")};
}

}  // namespace quorel_screen_picker
