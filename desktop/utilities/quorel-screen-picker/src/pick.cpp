#include "quorel_screen_picker/pick.hpp"

namespace quorel_screen_picker {

PickOutcome pick(Mode /*mode*/) { return PickError{"The screen picker is not available in this build"}; }

}  // namespace quorel_screen_picker
