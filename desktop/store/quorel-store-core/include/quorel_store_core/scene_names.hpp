#pragma once

// Naming rules of new scenes and of the audio tracks of a resolved timeline.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_store/model.hpp"

namespace quorel_store_core {

// The name of a scene made from the scene named `base` (or of a new scene
// without one): the base's stem with a number one higher than both the
// base's own number and every number already used with that stem in
// `existing` ("Intro 2" with "Intro 5" in use gives "Intro 6"). A number that
// would pass the 32-bit range is still written in full.
std::string next_scene_name(const std::optional<std::string>& base, const std::vector<std::string>& existing);

// "Microphone:" or, without a kind, "Unknown:" followed by the index.
std::string audio_track_label(std::optional<quorel_store::AudioContentKind> kind, std::int32_t index);

}  // namespace quorel_store_core
