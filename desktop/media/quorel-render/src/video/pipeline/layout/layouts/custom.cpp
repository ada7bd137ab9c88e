#include <algorithm>
#include <limits>

#include "quorel_render/video/pipeline/layout.hpp"
#include "video/pipeline/layout/geometry.hpp"

namespace quorel_render::video::pipeline::layout::custom {

using namespace geometry;

namespace {

// How many canvases (the larger side) a custom source may reach across.
constexpr float kCustomCanvasMultiple = 4.0F;

}  // namespace

LayoutResult compute(LayoutContext context) {
    const auto* custom = std::get_if<timeline::Custom>(&context.kind.value);
    if (custom == nullptr) {
        return std::unexpected("Invalid layout kind for custom: " + timeline::debug_text(context.kind));
    }
    // Sources are placed in the renderer's frame pixels; one factor scales
    // both axes to the output.
    const float scale = to_f32(context.width) / to_f32(context.base_width);
    // A layer far larger than the canvas, or far outside it, shows nothing
    // more than one a few canvases wide, but costs its whole size to draw.
    const float base = to_f32(std::max(context.base_width, context.base_height));
    const float limit = base > 0.0F ? kCustomCanvasMultiple * base : std::numeric_limits<float>::infinity();
    const auto offset = [&](std::int32_t value) { return std::clamp(static_cast<float>(value), -limit, limit); };
    const auto size = [&](std::uint32_t value) { return std::min(to_f32(value), limit); };
    Placements placements;
    placements.reserve(custom->sources.size());
    for (const timeline::CustomLayoutSource& source : custom->sources) {
        const LayerFrame* frame = find_frame(context.layers, source.id);
        if (frame == nullptr) {
            return std::unexpected("Source '" + source.id + "' not found");
        }
        const std::uint32_t width = to_u32(size(source.width) * scale);
        const std::uint32_t height = to_u32(size(source.height) * scale);
        placements.push_back(place(*frame, to_i32(offset(source.x) * scale), to_i32(offset(source.y) * scale), width,
                                   height,
                                   cover_source_rect(frame->width, frame->height, to_f32(width) / to_f32(height)),
                                   to_u32(size(source.border_radius) * scale)));
    }
    return placements;
}

}  // namespace quorel_render::video::pipeline::layout::custom
