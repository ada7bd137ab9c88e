/*
 * Places a main layer over the output and a square overlay in one of its corners. Both are looked
 * up by name, and one without a frame is left out without an error. The main layer comes first in
 * the list, the overlay after it.
 */
#include "quorel_render/video/pipeline/layout.hpp"
#include "video/pipeline/layout/geometry.hpp"

namespace quorel_render::video::pipeline::layout::corner {

using namespace geometry;
using timeline::LayoutCorner;

LayoutResult compute(LayoutContext context) {
    const auto* corner = std::get_if<timeline::CornerOverlay>(&context.kind.value);
    if (corner == nullptr || !corner->main_layer || !corner->overlay_layer) {
        return std::unexpected(std::string("Invalid layout kind for corner overlay"));
    }
    Placements placements;
    if (context.layers.empty()) {
        return placements;
    }
    if (const LayerFrame* main = find_frame(context.layers, *corner->main_layer)) {
        placements.push_back(fullscreen::fit_layer(*main, context.width, context.height));
    }
    const LayerFrame* overlay = find_frame(context.layers, *corner->overlay_layer);
    if (overlay == nullptr) {
        return placements;
    }
    const float s = long_side(context);
    const float w = to_f32(context.width);
    const float h = to_f32(context.height);
    // On a 1920 x 1080 output the margin is 38.4, cut to 38, and the side 288, so the top right
    // square starts at x = 1632 - 38 = 1594.
    const float margin = (0.08F * s) * 0.25F;
    const float side = s * 0.15F;
    std::int32_t x = to_i32(margin);
    std::int32_t y = to_i32(margin);
    switch (corner->corner) {
        case LayoutCorner::TopLeft: break;
        case LayoutCorner::TopRight: x = to_i32(w - side) - to_i32(margin); break;
        case LayoutCorner::BottomLeft: y = to_i32(h - side) - to_i32(margin); break;
        // At a width of 1290 the side is 193.5 and the margin 25: this gives x = 1290 - 25 - 193 =
        // 1072, TopRight 1096 - 25 = 1071.
        case LayoutCorner::BottomRight:
            // In integers: with a fractional side the square lands a pixel
            // further right and lower than the other corners place it.
            x = minus_sum(context.width, to_i32(margin), to_i32(side));
            y = minus_sum(context.height, to_i32(margin), to_i32(side));
            break;
    }
    // The target aspect is 1, so a 1280 x 720 overlay shows its middle 720 x 720 pixels.
    placements.push_back(place(*overlay, x, y, to_u32(side), to_u32(side),
                               cover_source_rect(overlay->width, overlay->height, side / side), to_u32(0.01F * s)));
    return placements;
}

}  // namespace quorel_render::video::pipeline::layout::corner
