#include "quorel_screen_picker/pick.hpp"

namespace quorel_screen_picker {

quorel_store::ScreenPickerResult pick(quorel_store::ScreenPickerMode /*mode*/) {
    return quorel_store::ScreenPickerResult{std::string("The screen picker is not available in this build")};
}

}  // namespace quorel_screen_picker
