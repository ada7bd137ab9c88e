#pragma once

// The probe's `draw` op: one frame drawn on a new surface.

#include <string>

#include "probe_json.hpp"

namespace quorel_render_probe::draw {

// The answer to a `draw` request: the layout's draws, its placements, the
// read-back frame and the probed pixels, one a line.
json::Checked<std::string> draw_frame(const json::JsonObject& request);

}  // namespace quorel_render_probe::draw
