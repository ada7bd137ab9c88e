#pragma once

// Draws the layers of one frame: the layout's placements, each layer a
// rounded rectangle with its drop shadow; while one layout follows another,
// shared layers move along an eased curve with a zoom blur that grows with
// their speed, leaving layers fade out and entering ones fade in.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorel_render/timeline.hpp"
#include "quorel_render/video/pipeline/canvas.hpp"
#include "quorel_render/video/pipeline/layer_paint.hpp"
#include "quorel_render/video/pipeline/layout.hpp"

namespace quorel_render::video::pipeline::layout::renderer {

// The output surface's size and the target size before the output scale.
struct LayoutTarget {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t base_width = 0;
    std::uint32_t base_height = 0;
};

// Each layer's current frame, by layer name.
using FramesMap = std::unordered_map<std::string, std::shared_ptr<const quorel_sample::VideoSample>>;

// One layer to draw; earlier entries are drawn first.
struct LayerDraw {
    LayerPlacement placement;
    std::optional<ZoomBlur> zoom_blur;
    const std::shared_ptr<const quorel_sample::VideoSample>* frame = nullptr;  // an entry of the frames map
    float opacity = 1.0F;
};

// The placements a frame reports and what is drawn for them.
struct LayoutPlan {
    Placements placements;
    std::vector<LayerDraw> draws;
};

struct LayoutRenderer {
    // The layout's placements, drawn at full opacity.
    static std::expected<LayoutPlan, std::string> plan(const LayoutTarget& target,
                                                       const timeline::RenderLayoutKind& layout,
                                                       const FramesMap& frames);
    // The draws at `progress` (0 to 1) of the move from `previous` to
    // `current`; the placements are the current layout's, not the moved ones.
    static std::expected<LayoutPlan, std::string> plan_transition(const LayoutTarget& target,
                                                                  const timeline::RenderLayoutKind& previous,
                                                                  const timeline::RenderLayoutKind& current,
                                                                  const FramesMap& frames, float progress);

    static LayoutResult render(const LayoutTarget& target, Canvas& canvas, const timeline::RenderLayoutKind& layout,
                               const FramesMap& frames);
    static LayoutResult render_transition(const LayoutTarget& target, Canvas& canvas,
                                          const timeline::RenderLayoutKind& previous,
                                          const timeline::RenderLayoutKind& current, const FramesMap& frames,
                                          float progress);
};

// Stops at the first layer whose paint fails; the layers before it stay drawn.
std::expected<void, std::string> draw_layers(Canvas& canvas, const std::vector<LayerDraw>& draws);

// x, y, width, height in output pixels.
struct LayerRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Where the zoom blur of a layer moving from `previous` to `current` points:
// the point that stays fixed when one rectangle holds the other, else the
// centre of `previous` reflected through the centre of `current`.
Point compute_zoom_center(const LayerRect& previous, const LayerRect& current);

}  // namespace quorel_render::video::pipeline::layout::renderer
