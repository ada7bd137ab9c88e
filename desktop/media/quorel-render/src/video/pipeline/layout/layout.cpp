/*
 * Sends a layout request to the function for its kind and provides the centred crop with which
 * layouts fill a box without distortion.
 */
#include "quorel_render/video/pipeline/layout.hpp"

#include "video/pipeline/layout/geometry.hpp"

namespace quorel_render::video::pipeline::layout {

LayoutResult compute_layout(LayoutContext context) {
    // The numbers follow the order of the variant's alternatives, so reordering those means
    // reordering these cases.
    switch (context.kind.value.index()) {
        case 0: return custom::compute(std::move(context));
        case 1: return fullscreen::compute_camera(std::move(context));
        case 2: return fullscreen::compute_screen(std::move(context));
        case 3: return corner::compute(std::move(context));
        case 4: return side::compute(std::move(context));
        default: return floating_side::compute(std::move(context));
    }
}

SourceRect cover_source_rect(std::uint32_t frame_width, std::uint32_t frame_height, float target_aspect) {
    const float fw = geometry::to_f32(frame_width);
    const float fh = geometry::to_f32(frame_height);
    const float frame_aspect = fw / fh;
    float crop_width = fw;
    float crop_height = fh;
    // A frame wider than the target loses its sides, otherwise top and bottom: 1920 x 1080 at
    // aspect 1 gives a 1080 x 1080 crop at x = 420.
    if (frame_aspect > target_aspect) {
        crop_width = target_aspect * fh;
    } else {
        crop_height = fw / target_aspect;
    }
    // The offsets use the crop before it is truncated.
    return SourceRect{.x = geometry::to_i32((fw - crop_width) * 0.5F),
                      .y = geometry::to_i32((fh - crop_height) * 0.5F),
                      .width = geometry::to_u32(crop_width),
                      .height = geometry::to_u32(crop_height)};
}

}  // namespace quorel_render::video::pipeline::layout
