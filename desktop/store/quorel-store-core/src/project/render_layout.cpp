/*
 * Translates a stored layout into the form used for rendering, where sources are named by text
 * labels instead of a content kind and layer index. render_layout_of picks the result by the
 * layout's kind and uses source_label for every label of the preset layouts. Sources a preset
 * leaves open fall back to layer 0 of the expected kind, so a preset has a label for each of its
 * sources.
 */
#include "quorel_store_core/render_layout.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quorel_store/model.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::LayoutKind;
using quorel_store::LayoutSource;
using quorel_store::VideoContentKind;

// With no camera source set, for example, the label is "Camera:0".
std::string label_or_first(const std::optional<LayoutSource>& source, VideoContentKind kind) {
    return source_label(source.value_or(LayoutSource{kind, 0}));
}

}  // namespace

std::string source_label(const LayoutSource& source) {
    std::string_view prefix = "Unknown:";
    if (source.content_kind == VideoContentKind::Screen) {
        prefix = "Screen:";
    } else if (source.content_kind == VideoContentKind::Camera) {
        prefix = "Camera:";
    }
    return fmt::format("{}{}", prefix, source.layer_index);
}

// No layout gives no result, which is not the same as a custom layout with an empty source list.
std::optional<render_layout::Layout> render_layout_of(const std::optional<LayoutKind>& layout) {
    if (!layout.has_value()) {
        return std::nullopt;
    }
    if (const auto* custom = layout->get_if<LayoutKind::Custom>()) {
        render_layout::Custom result;
        for (const auto& source : custom->sources) {
            // Negative sizes and radii become 0, so a width of -5 is passed on as 0. Positions
            // keep their sign.
            result.sources.push_back(render_layout::CustomSource{source.id, source.x, source.y,
                                                                 std::max(source.width, 0), std::max(source.height, 0),
                                                                 std::max(source.border_radius, 0)});
        }
        return render_layout::Layout{std::move(result)};
    }
    if (const auto* camera = layout->get_if<LayoutKind::CameraFullscreen>()) {
        return render_layout::Layout{
            render_layout::CameraFullscreen{label_or_first(camera->camera_source, VideoContentKind::Camera)}};
    }
    if (const auto* screen = layout->get_if<LayoutKind::ScreenFullscreen>()) {
        return render_layout::Layout{
            render_layout::ScreenFullscreen{label_or_first(screen->screen_source, VideoContentKind::Screen)}};
    }
    if (const auto* corner = layout->get_if<LayoutKind::ScreenWithCameraCorner>()) {
        return render_layout::Layout{render_layout::CornerOverlay{
            label_or_first(corner->screen_source, VideoContentKind::Screen),
            label_or_first(corner->camera_source, VideoContentKind::Camera), render_layout::Corner::BottomRight}};
    }
    // The last kind is dereferenced without a test, so a new layout kind needs its own branch
    // above this line.
    const auto& side = *layout->get_if<LayoutKind::ScreenWithCameraSide>();
    return render_layout::Layout{render_layout::Side{label_or_first(side.screen_source, VideoContentKind::Screen),
                                                     label_or_first(side.camera_source, VideoContentKind::Camera),
                                                     render_layout::SidePosition::After}};
}

}  // namespace quorel_store_core
