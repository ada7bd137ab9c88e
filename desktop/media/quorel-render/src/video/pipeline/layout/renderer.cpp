/*
 * Turns a layout and the frames at hand into a list of draws and paints that list on a canvas. A
 * plan asks the layout code for placements and pairs them with their frames; a transition does so
 * for two layouts and blends them by progress. The render methods plan and draw in one go, while
 * the pipeline does the two steps itself and can swap frames in between. Draws point into the
 * frames map instead of owning frames, so the map has to outlive them.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "quorel_render/video/pipeline/layout_renderer.hpp"
#include "quorel_sys/try.hpp"
#include "video/pipeline/layout/geometry.hpp"

namespace quorel_render::video::pipeline::layout::renderer {

namespace {

using geometry::to_i32;
using geometry::to_u32;

// Layer shadows keep their size and offset at every output size.
constexpr DropShadow kLayerShadow{.dx = 0.0F, .dy = 20.0F, .sigma = 20.0F, .color = 0x64000000};

LayoutResult placements_of(const LayoutTarget& target, const timeline::RenderLayoutKind& layout,
                           const FramesMap& frames) {
    std::vector<LayerFrame> layers;
    layers.reserve(frames.size());
    for (const auto& [name, frame] : frames) {
        // A part decoded at the size it is drawn is laid out as its picture.
        const auto region = frame->region();
        // Full sizes keep the source rectangles in the picture's own pixels: a 3840 x 2160 picture
        // held as a 1280 x 720 part is still laid out as 3840 x 2160.
        layers.push_back({name, region ? region->full_width : frame->width(),
                          region ? region->full_height : frame->height()});
    }
    return compute_layout(LayoutContext{.layers = std::move(layers),
                                        .kind = layout,
                                        .width = target.width,
                                        .height = target.height,
                                        .base_width = target.base_width,
                                        .base_height = target.base_height});
}

// Returns the address of the map's own shared pointer, not a copy, so a frame put in its place
// after planning is the one drawn. Null when the layer has no frame.
const std::shared_ptr<const quorel_sample::VideoSample>* frame_of(const FramesMap& frames, const std::string& layer) {
    const auto found = frames.find(layer);
    return found == frames.end() ? nullptr : &found->second;
}

// Null means that the layer is absent from that layout, which is how a transition tells entering
// and leaving layers from staying ones. If a layer is placed twice, the first placement is used.
const LayerPlacement* named(const Placements& placements, const std::string& layer) {
    const auto found =
        std::find_if(placements.begin(), placements.end(), [&](const LayerPlacement& p) { return p.layer == layer; });
    return found == placements.end() ? nullptr : &*found;
}

// Weighting both ends, rather than adding a share of the difference, gives exactly `from` at 0 and
// exactly `to` at 1.
float mix(float from, float to, float eased) { return from * (1.0F - eased) + to * eased; }

LayerRect rect_of(const LayerPlacement& placement) {
    return {placement.x, placement.y, static_cast<std::int32_t>(placement.width),
            static_cast<std::int32_t>(placement.height)};
}

// The eased placement of a layer moving from `from` to `to`.
LayerPlacement interpolate(const LayerPlacement& from, const LayerPlacement& to, float eased) {
    // At a progress of 0.25 the eased value is 4 * 0.25 * 0.25 * 0.25 = 0.0625, so an x going from
    // 0 to 960 is at 60.
    const auto i32 = [&](std::int32_t a, std::int32_t b) {
        return to_i32(mix(static_cast<float>(a), static_cast<float>(b), eased));
    };
    const auto u32 = [&](std::uint32_t a, std::uint32_t b) {
        return to_u32(mix(static_cast<float>(a), static_cast<float>(b), eased));
    };
    // The crop and the radius are blended along with the box, so that neither jumps when the move
    // ends.
    return {.layer = to.layer,
            .x = i32(from.x, to.x),
            .y = i32(from.y, to.y),
            .width = u32(from.width, to.width),
            .height = u32(from.height, to.height),
            .source_x = i32(from.source_x, to.source_x),
            .source_y = i32(from.source_y, to.source_y),
            .source_width = u32(from.source_width, to.source_width),
            .source_height = u32(from.source_height, to.source_height),
            .border_radius = u32(from.border_radius, to.border_radius)};
}

}  // namespace

std::expected<LayoutPlan, std::string> LayoutRenderer::plan(const LayoutTarget& target,
                                                            const timeline::RenderLayoutKind& layout,
                                                            const FramesMap& frames) {
    auto placements = placements_of(target, layout, frames);
    if (!placements) {
        return std::unexpected(std::move(placements.error()));
    }
    LayoutPlan plan{.placements = std::move(*placements), .draws = {}};
    // Draws follow the order of the placements. A placement without a frame stays in the returned
    // list but draws nothing.
    for (const LayerPlacement& placement : plan.placements) {
        if (const auto* frame = frame_of(frames, placement.layer)) {
            plan.draws.push_back({.placement = placement, .zoom_blur = std::nullopt, .frame = frame, .opacity = 1.0F});
        }
    }
    return plan;
}

// Expects a progress from 0 to 1, as frame_layout clamps it. Positions follow the eased curve,
// while opacities follow the progress itself. A failure in either layout fails the whole plan.
std::expected<LayoutPlan, std::string> LayoutRenderer::plan_transition(const LayoutTarget& target,
                                                                       const timeline::RenderLayoutKind& previous,
                                                                       const timeline::RenderLayoutKind& current,
                                                                       const FramesMap& frames, float progress) {
    auto before = placements_of(target, previous, frames);
    if (!before) {
        return std::unexpected(std::move(before.error()));
    }
    auto after = placements_of(target, current, frames);
    if (!after) {
        return std::unexpected(std::move(after.error()));
    }
    const float p = progress;
    // The cubic ease-in-out curve and its slope, which peaks at 3 halfway.
    const float eased = p < 0.5F ? 4.0F * p * p * p : 4.0F * (p - 1.0F) * (p - 1.0F) * (p - 1.0F) + 1.0F;
    const float speed = p < 0.5F ? 12.0F * p * p : 12.0F * (p - 1.0F) * (p - 1.0F);
    // The sum of squares wraps as the 32-bit unsigned sum it is.
    const float diagonal = std::sqrt(static_cast<float>(target.width * target.width + target.height * target.height));

    LayoutPlan plan{.placements = {}, .draws = {}};
    // Leaving layers come first in the list, ahead of those of the new layout, and fade out where
    // they stood.
    for (const LayerPlacement& leaving : *before) {
        if (named(*after, leaving.layer) != nullptr) {
            continue;
        }
        if (const auto* frame = frame_of(frames, leaving.layer)) {
            plan.draws.push_back({.placement = *named(*before, leaving.layer),
                                  .zoom_blur = std::nullopt,
                                  .frame = frame,
                                  .opacity = 1.0F - p});
        }
    }
    for (const LayerPlacement& placement : *after) {
        const auto* frame = frame_of(frames, placement.layer);
        if (frame == nullptr) {
            continue;
        }
        const LayerPlacement* from = named(*before, placement.layer);
        if (from == nullptr) {
            plan.draws.push_back({.placement = placement, .zoom_blur = std::nullopt, .frame = frame, .opacity = p});
            continue;
        }
        LayerDraw draw{.placement = interpolate(*from, placement, eased),
                       .zoom_blur = std::nullopt,
                       .frame = frame,
                       .opacity = 1.0F};
        // A change of crop or radius alone gets no blur. The pipeline depends on this too: it does
        // not ask for a layer at its drawn size while the draw has a blur.
        if (from->x != placement.x || from->y != placement.y || from->width != placement.width ||
            from->height != placement.height) {
            // The 64-bit parameters take signed positions and unsigned sizes alike: a width going
            // from 300 to 100 gives -200 and so 200, not a huge unsigned number.
            const auto moved = [](std::int64_t a, std::int64_t b) {
                // Differences of the 32-bit fields, as 32-bit integers.
                return static_cast<float>(std::abs(static_cast<std::int32_t>(static_cast<std::uint32_t>(a - b))));
            };
            const float displacement =
                std::max({moved(placement.x, from->x), moved(placement.y, from->y), moved(placement.width, from->width),
                          moved(placement.height, from->height)});
            // The order of the arguments matters: std::max keeps its first one when the comparison
            // fails, so a NaN becomes 0. Division by a zero diagonal gives infinity, which is cut
            // to 1.
            const float share = std::min(std::max(0.0F, displacement / diagonal), 1.0F);
            // On 1920 x 1080 a move by 960 is 0.436 of the diagonal of 2203, so halfway, at speed
            // 3, the factor is about 0.196. It falls to 0 at both ends of the move.
            draw.zoom_blur = ZoomBlur{.center = compute_zoom_center(rect_of(*from), rect_of(placement)),
                                      .factor = share * 0.15F * speed};
        }
        plan.draws.push_back(std::move(draw));
    }
    // The caller gets the final places, not the blended ones. Moved only now, because both loops
    // above read `after`.
    plan.placements = std::move(*after);
    return plan;
}

LayoutResult LayoutRenderer::render(const LayoutTarget& target, Canvas& canvas,
                                    const timeline::RenderLayoutKind& layout, const FramesMap& frames) {
    // Qualified because the local variable hides the method's name within its own initializer.
    auto plan = LayoutRenderer::plan(target, layout, frames);
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    TRY(draw_layers(canvas, plan->draws));
    return std::move(plan->placements);
}

LayoutResult LayoutRenderer::render_transition(const LayoutTarget& target, Canvas& canvas,
                                               const timeline::RenderLayoutKind& previous,
                                               const timeline::RenderLayoutKind& current, const FramesMap& frames,
                                               float progress) {
    auto plan = plan_transition(target, previous, current, frames, progress);
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    TRY(draw_layers(canvas, plan->draws));
    return std::move(plan->placements);
}

std::expected<void, std::string> draw_layers(Canvas& canvas, const std::vector<LayerDraw>& draws) {
    // Every paint first, so that the canvas sees which layers lie above
    // which; a failing one leaves those before it drawn.
    std::vector<LayerPaint> paints;
    std::vector<RoundRectDraw> shapes;
    // Needed for more than speed: each shape holds a pointer into `paints`, and growing past the
    // reserved size would leave those pointers dangling. A draw may therefore add no more than one
    // paint.
    paints.reserve(draws.size());
    shapes.reserve(draws.size());
    for (const LayerDraw& draw : draws) {
        const LayerPlacement& placement = draw.placement;
        // Sizes turn to float before the addition, so a negative position is not converted to
        // unsigned: an x of -10 with a width of 100 ends at 90.
        const Rect source{static_cast<float>(placement.source_x), static_cast<float>(placement.source_y),
                          static_cast<float>(placement.source_x) + static_cast<float>(placement.source_width),
                          static_cast<float>(placement.source_y) + static_cast<float>(placement.source_height)};
        const Rect destination{static_cast<float>(placement.x), static_cast<float>(placement.y),
                               static_cast<float>(placement.x) + static_cast<float>(placement.width),
                               static_cast<float>(placement.y) + static_cast<float>(placement.height)};
        const auto radius = static_cast<float>(placement.border_radius);
        auto paint = build_layer_paint(*draw.frame, LayerPaintOptions{.source_rect = source,
                                                                      .destination_rect = destination,
                                                                      .drop_shadow = kLayerShadow,
                                                                      .zoom_blur = draw.zoom_blur,
                                                                      .opacity = draw.opacity,
                                                                      .border_radius = radius,
                                                                      .yuv = canvas.takes_yuv()});
        if (!paint) {
            canvas.draw_round_rects(shapes);
            return std::unexpected(std::move(paint.error()));
        }
        paint->frame = *draw.frame;
        // Reserved: the paints stay where they are.
        paints.push_back(std::move(*paint));
        shapes.push_back({.rect = destination, .radius = radius, .paint = &paints.back()});
    }
    canvas.draw_round_rects(shapes);
    return {};
}

// Picks the centre of the zoom blur in output pixels: a point of the overlap when the two boxes
// share an area, otherwise a mirrored one that may lie outside both.
Point compute_zoom_center(const LayerRect& previous, const LayerRect& current) {
    // In 64 bits: the sums of the 32-bit fields cannot wrap.
    const std::int64_t ax = previous.x;
    const std::int64_t ay = previous.y;
    const std::int64_t aw = previous.width;
    const std::int64_t ah = previous.height;
    const std::int64_t bx = current.x;
    const std::int64_t by = current.y;
    const std::int64_t bw = current.width;
    const std::int64_t bh = current.height;
    const std::int64_t ix0 = std::max(ax, bx);
    const std::int64_t iw = std::min(ax + aw, bx + bw) - ix0;
    const std::int64_t iy0 = std::max(ay, by);
    const std::int64_t ih = std::min(ay + ah, by + bh) - iy0;
    // Boxes that merely touch have an overlap of 0 and take the reflection below. For a width of
    // 100 moving from x 0 to 200, the old centre 50 mirrored at 250 gives 450.
    if (iw > 0 && ih > 0) {
        // Where the overlap sits within the union, as a share of the room
        // the union leaves around it.
        const auto ratio = [](std::int64_t offset, std::int64_t room) {
            const float value = static_cast<float>(offset) / static_cast<float>(room);
            // Where both boxes span the same even-sized range on an axis, this is 0 / 0; the NaN
            // becomes 0 and the centre lies on the left or top edge.
            return std::isnan(value) ? 0.0F : std::clamp(value, 0.0F, 1.0F);
        };
        const std::int64_t ux0 = std::min(ax, bx);
        const std::int64_t ux1 = std::max(ax + aw, bx + bw);
        const std::int64_t uy0 = std::min(ay, by);
        const std::int64_t uy1 = std::max(ay + ah, by + bh);
        // Halving and doubling rounds an odd overlap down to an even number. A box 1920 wide that
        // shrinks to 480 at x 1440 has an offset and a room of 1440, so the ratio is 1 and the
        // centre is 1440 + 480 = 1920, the right edge that both boxes share.
        const float rx = ratio(ix0 - ux0, ux1 - ux0 - 2 * (iw / 2));
        const float ry = ratio(iy0 - uy0, uy1 - uy0 - 2 * (ih / 2));
        return {static_cast<float>(ix0) + static_cast<float>(iw) * rx,
                static_cast<float>(iy0) + static_cast<float>(ih) * ry};
    }
    // The centre of `previous` reflected through the centre of `current`.
    return {static_cast<float>(2 * bx + bw - 2 * ax - aw) + static_cast<float>(ax + aw / 2),
            static_cast<float>(2 * by + bh - 2 * ay - ah) + static_cast<float>(ay + ah / 2)};
}

}  // namespace quorel_render::video::pipeline::layout::renderer
