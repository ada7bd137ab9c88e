#include "video/pipeline/cpu_canvas.hpp"

namespace quorel_render::video::pipeline::cpu {}  // namespace quorel_render::video::pipeline::cpu
