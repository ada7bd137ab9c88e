#pragma once

// Where each layer of a layout lands on the output frame: pure geometry in
// 32-bit floats, the same context always giving the same placements.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_render/timeline.hpp"

namespace quorel_render::video::pipeline::layout {

// A layer that has a frame at the time being rendered.
struct LayerFrame {
    std::string_view name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct LayoutContext {
    std::vector<LayerFrame> layers;  // names are unique
    const timeline::RenderLayoutKind& kind;
    std::uint32_t width = 0;  // the output frame
    std::uint32_t height = 0;
    // The renderer's frame size before the output scale; custom layout
    // coordinates are in these pixels.
    std::uint32_t base_width = 0;
    std::uint32_t base_height = 0;
};

// The destination in output pixels, the source in the layer's frame pixels.
struct LayerPlacement {
    std::string layer;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t source_x = 0;
    std::int32_t source_y = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t border_radius = 0;
    friend bool operator==(const LayerPlacement&, const LayerPlacement&) = default;
};

// In drawing order: a later placement is drawn over an earlier one.
using Placements = std::vector<LayerPlacement>;
using LayoutResult = std::expected<Placements, std::string>;

LayoutResult compute_layout(LayoutContext context);

struct SourceRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const SourceRect&, const SourceRect&) = default;
};

// The centred part of a frame that fills a destination of aspect
// `target_aspect` (width over height) without distortion.
SourceRect cover_source_rect(std::uint32_t frame_width, std::uint32_t frame_height, float target_aspect);

namespace fullscreen {
// The whole frame in the output: stretched when the aspects differ by at most
// 1 %, else letterboxed inside a 1.25 % inset with rounded corners.
LayerPlacement fit_layer(const LayerFrame& frame, std::uint32_t width, std::uint32_t height);
LayoutResult compute_camera(LayoutContext context);
LayoutResult compute_screen(LayoutContext context);
}  // namespace fullscreen

namespace corner {
LayoutResult compute(LayoutContext context);
}

namespace side {
LayoutResult compute(LayoutContext context);
}

namespace floating_side {
LayoutResult compute(LayoutContext context);
}

namespace custom {
LayoutResult compute(LayoutContext context);
}

}  // namespace quorel_render::video::pipeline::layout
