#pragma once

// The one text key that joins a layout's sources to the rendered videos, and
// a store layout turned into the renderer's layout description.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorel_store {
struct LayoutKind;
struct LayoutSource;
}  // namespace quorel_store

namespace quorel_store_core {

// "Screen:0", "Camera:2", "Unknown:1": the n-th video of one content kind.
std::string source_label(const quorel_store::LayoutSource& source);

namespace render_layout {

struct CustomSource {
    std::string id;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t border_radius = 0;
    friend bool operator==(const CustomSource&, const CustomSource&) = default;
};

enum class Corner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };
enum class SidePosition : std::uint8_t { Before, After };

struct Custom {
    std::vector<CustomSource> sources;
    friend bool operator==(const Custom&, const Custom&) = default;
};
struct CameraFullscreen {
    std::string layer;
    friend bool operator==(const CameraFullscreen&, const CameraFullscreen&) = default;
};
struct ScreenFullscreen {
    std::string layer;
    friend bool operator==(const ScreenFullscreen&, const ScreenFullscreen&) = default;
};
struct CornerOverlay {
    std::string main_layer;
    std::string overlay_layer;
    Corner corner = Corner::BottomRight;
    friend bool operator==(const CornerOverlay&, const CornerOverlay&) = default;
};
struct Side {
    std::string main_layer;
    std::string side_layer;
    SidePosition side_position = SidePosition::After;
    friend bool operator==(const Side&, const Side&) = default;
};
struct FloatingSide {
    std::string main_layer;
    std::string side_layer;
    SidePosition side_position = SidePosition::After;
    friend bool operator==(const FloatingSide&, const FloatingSide&) = default;
};

using Layout = std::variant<Custom, CameraFullscreen, ScreenFullscreen, CornerOverlay, Side, FloatingSide>;

}  // namespace render_layout

// The renderer's layout for a layout segment's kind; none without a layout.
std::optional<render_layout::Layout> render_layout_of(const std::optional<quorel_store::LayoutKind>& layout);

}  // namespace quorel_store_core
