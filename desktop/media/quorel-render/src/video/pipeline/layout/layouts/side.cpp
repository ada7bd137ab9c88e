/*
 * Puts two layers next to each other in landscape and above each other in portrait. The main layer
 * is shown whole, fitted across the short axis, and the side layer is cropped to fill what
 * remains. The remaining share is worked out first; when it is too small, the same layers go to
 * the floating layout instead. A layer without a frame is left out, whereas an unset layer name is
 * an error.
 */
#include "quorel_render/video/pipeline/layout.hpp"
#include "video/pipeline/layout/geometry.hpp"

namespace quorel_render::video::pipeline::layout::side {

using namespace geometry;
using timeline::LayoutSidePosition;

namespace {

// The side layer's share of the long axis once the main layer is fitted
// across the short one.
float side_share(const LayoutContext& context, const LayerFrame& main) {
    const float s = long_side(context);
    const float aspect = to_f32(main.width) / to_f32(main.height);
    // The 0.02 covers the margins at both ends of the short axis; the 0.03 below covers those of
    // the long axis and the gap between the layers. At 1920 x 1080 a 1440 x 1080 main layer takes
    // 1388.8 and leaves 473.6, a share of 0.25; a 16:9 one leaves less than 0.01 and so floats.
    const float extent = landscape(context) ? (to_f32(context.height) - 0.02F * s) * aspect
                                            : (to_f32(context.width) - 0.02F * s) / aspect;
    return (s - extent - 0.03F * s) / s;
}

}  // namespace

LayoutResult compute(LayoutContext context) {
    const auto* side = std::get_if<timeline::Side>(&context.kind.value);
    if (side == nullptr || !side->main_layer || !side->side_layer) {
        return std::unexpected(std::string("Invalid layout kind for side"));
    }
    const LayerFrame* main = find_frame(context.layers, *side->main_layer);
    // Too narrow a side layer looks worse than one floating over the main.
    if (main != nullptr && side_share(context, *main) < 0.15F) {
        const timeline::RenderLayoutKind floating{timeline::FloatingSide{
            .main_layer = side->main_layer, .side_layer = side->side_layer, .side_position = side->side_position}};
        // `main` points into the layers given away here and must not be read afterwards.
        return floating_side::compute(LayoutContext{.layers = std::move(context.layers),
                                                    .kind = floating,
                                                    .width = context.width,
                                                    .height = context.height,
                                                    .base_width = context.base_width,
                                                    .base_height = context.base_height});
    }
    Placements placements;
    if (context.layers.empty()) {
        return placements;
    }
    const LayerFrame* side_frame = find_frame(context.layers, *side->side_layer);
    const bool after = side->side_position == LayoutSidePosition::After;
    // Has to stay the same 1 % as in side_share, or the share tested there is no longer the room
    // left here.
    const float m = 0.01F * long_side(context);
    const float w = to_f32(context.width);
    const float h = to_f32(context.height);
    const float available_width = w - 2.0F * m;
    const float available_height = h - 2.0F * m;
    const std::int32_t margin = to_i32(m);
    const std::uint32_t radius = to_u32(m);

    if (landscape(context)) {
        // Without a main frame the side layer gets the whole space inside the margins.
        float rest = available_width;
        if (main != nullptr) {
            const float main_width = (to_f32(main->width) / to_f32(main->height)) * available_height;
            const std::int32_t x = after ? margin : minus_sum(context.width, margin, to_i32(main_width));
            placements.push_back(
                place(*main, x, margin, to_u32(main_width), to_u32(available_height), whole_frame(*main), radius));
            rest = available_width - (main_width + m);
        }
        if (side_frame != nullptr) {
            const std::int32_t x = after ? minus_sum(context.width, to_i32(rest), margin) : margin;
            placements.push_back(
                place(*side_frame, x, margin, to_u32(rest), to_u32(available_height),
                      cover_source_rect(side_frame->width, side_frame->height, rest / available_height), radius));
        }
        return placements;
    }
    float rest = available_height;
    if (main != nullptr) {
        const float main_height = available_width / (to_f32(main->width) / to_f32(main->height));
        const std::int32_t y = after ? margin : minus_sum(context.height, to_i32(main_height), margin);
        placements.push_back(
            place(*main, margin, y, to_u32(available_width), to_u32(main_height), whole_frame(*main), radius));
        // This is the tested share times the long side, so a main layer of nonzero size leaves at
        // least 15 % of it, and the aspect below is not divided by zero.
        rest = available_height - (main_height + m);
    }
    if (side_frame != nullptr) {
        const std::int32_t y = after ? minus_sum(context.height, to_i32(rest), margin) : margin;
        placements.push_back(place(*side_frame, margin, y, to_u32(available_width), to_u32(rest),
                                   cover_source_rect(side_frame->width, side_frame->height, available_width / rest),
                                   radius));
    }
    return placements;
}

}  // namespace quorel_render::video::pipeline::layout::side
