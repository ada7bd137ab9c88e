#include "quorel_render/video/pipeline/layout.hpp"
#include "video/pipeline/layout/geometry.hpp"

namespace quorel_render::video::pipeline::layout::custom {

using namespace geometry;

LayoutResult compute(LayoutContext context) {
    const auto* custom = std::get_if<timeline::Custom>(&context.kind.value);
    if (custom == nullptr) {
        return std::unexpected("Invalid layout kind for custom: " + timeline::debug_text(context.kind));
    }
    // Sources are placed in the renderer's frame pixels; one factor scales
    // both axes to the output.
    const float scale = to_f32(context.width) / to_f32(context.base_width);
    Placements placements;
    placements.reserve(custom->sources.size());
    for (const timeline::CustomLayoutSource& source : custom->sources) {
        const LayerFrame* frame = find_frame(context.layers, source.id);
        if (frame == nullptr) {
            return std::unexpected("Source '" + source.id + "' not found");
        }
        const std::uint32_t width = to_u32(to_f32(source.width) * scale);
        const std::uint32_t height = to_u32(to_f32(source.height) * scale);
        placements.push_back(place(*frame, to_i32(static_cast<float>(source.x) * scale),
                                   to_i32(static_cast<float>(source.y) * scale), width, height,
                                   cover_source_rect(frame->width, frame->height, to_f32(width) / to_f32(height)),
                                   to_u32(to_f32(source.border_radius) * scale)));
    }
    return placements;
}

}  // namespace quorel_render::video::pipeline::layout::custom
