/*
 * Places a main layer, moved off centre, and a side layer in a box along one edge of the output. A
 * landscape output has the box at the left or right, any other, square ones included, at the top
 * or bottom. The main layer shifts away from the box but may still lie partly under it, and it
 * precedes the side layer in the list.
 */
#include <cmath>

#include "quorel_render/video/pipeline/layout.hpp"
#include "video/pipeline/layout/geometry.hpp"

namespace quorel_render::video::pipeline::layout::floating_side {

using namespace geometry;
using timeline::LayoutSidePosition;

namespace {

// The bound when the value is NaN.
float at_least(float bound, float value) { return std::isnan(value) ? bound : std::max(bound, value); }
float at_most(float bound, float value) { return std::isnan(value) ? bound : std::min(bound, value); }

LayerPlacement place_main(const LayoutContext& context, const LayerFrame& main, bool after, float m) {
    const float w = to_f32(context.width);
    const float h = to_f32(context.height);
    const float fw = to_f32(main.width);
    const float fh = to_f32(main.height);
    // A frame whose aspect nearly matches the output's goes to fit_layer, with none of the margin
    // or shift below.
    if (std::fabs(w / h - fw / fh) < 0.01F) {
        return fullscreen::fit_layer(main, context.width, context.height);
    }
    const float available_width = w - 2.0F * m;
    const float available_height = h - 2.0F * m;
    const float scale_x = available_width / fw;
    const float scale_y = available_height / fh;
    // A scale is NaN when a frame side and the available length are both zero; the other axis then
    // decides. Otherwise the smaller scale keeps the whole frame inside the margins.
    const float scale = std::isnan(scale_x) ? scale_y : (std::isnan(scale_y) ? scale_x : std::min(scale_x, scale_y));
    const float sw = fw * scale;
    const float sh = fh * scale;
    float x = (available_width - sw) * 0.5F + m;
    float y = (available_height - sh) * 0.5F + m;
    // Away from the side layer by an eighth of the long side, never past the
    // margin.
    if (landscape(context)) {
        // For a 1080 x 1080 frame on 1920 x 1080, m is 19.2, the drawn width 1041.6 and the
        // centred x 439.2. The shift of 240 gives x = 199 with the side layer after, and 679 with
        // it before.
        const float shift = (0.25F * w) * 0.5F;
        x = after ? at_least(m, x - shift) : at_most(w - sw - m, x + shift);
    } else {
        const float shift = (0.25F * h) * 0.5F;
        y = after ? at_least(m, y - shift) : at_most(h - sh - m, y + shift);
    }
    return place(main, to_i32(x), to_i32(y), to_u32(sw), to_u32(sh),
                 cover_source_rect(main.width, main.height, sw / sh), to_u32(m));
}

}  // namespace

LayoutResult compute(LayoutContext context) {
    const auto* floating = std::get_if<timeline::FloatingSide>(&context.kind.value);
    if (floating == nullptr || !floating->main_layer || !floating->side_layer) {
        return std::unexpected(std::string("Invalid layout kind for floating side"));
    }
    Placements placements;
    if (context.layers.empty()) {
        return placements;
    }
    const bool after = floating->side_position == LayoutSidePosition::After;
    // Serves as the main layer's margin and as the corner radius of the side layer.
    const float m = 0.01F * long_side(context);
    if (const LayerFrame* main = find_frame(context.layers, *floating->main_layer)) {
        placements.push_back(place_main(context, *main, after, m));
    }
    // The side box depends only on the output, so a side layer whose main
    // layer has no frame is still shown, alone at its box.
    const LayerFrame* side = find_frame(context.layers, *floating->side_layer);
    if (side == nullptr) {
        return placements;
    }
    const float w = to_f32(context.width);
    const float h = to_f32(context.height);
    float box_width = 0.0F;
    float box_height = 0.0F;
    std::int32_t x = 0;
    std::int32_t y = 0;
    if (landscape(context)) {
        // On 1920 x 1080 the edge is 48 and the box 480 x 984, at x = 1392 when after and 48
        // otherwise.
        const float edge = (0.1F * w) * 0.25F;
        box_width = 0.25F * w;
        box_height = h - 2.0F * edge;
        x = after ? to_i32(w - edge - box_width) : to_i32(edge);
        y = to_i32(edge);
    } else {
        const float edge = (0.1F * h) * 0.25F;
        box_width = w - 2.0F * edge;
        box_height = 0.25F * h;
        x = to_i32(edge);
        y = after ? to_i32(h - edge - box_height) : to_i32(edge);
    }
    // The crop takes the box's aspect, so the side layer fills the box and loses what does not
    // fit.
    placements.push_back(place(*side, x, y, to_u32(box_width), to_u32(box_height),
                               cover_source_rect(side->width, side->height, box_width / box_height), to_u32(m)));
    return placements;
}

}  // namespace quorel_render::video::pipeline::layout::floating_side
