#pragma once

// How a window is made: its page, frame, size, placement and style. Plain
// values, free of the toolkit, so that code without a display can pass them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorel_window::window {

enum class WindowAnchor : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight, Center };

// Where a new window goes on the primary display.
struct WindowPosition {
    struct Anchor {
        WindowAnchor anchor = WindowAnchor::Center;
    };
    struct TopCenter {};
    // Physical pixels in desktop coordinates; used only when the point lies on
    // some display.
    struct Point {
        std::int32_t x = 0;
        std::int32_t y = 0;
    };
    std::variant<Anchor, TopCenter, Point> value;
};

// Where the page comes from.
struct WindowSource {
    struct Html {
        std::string html;
    };
    // The UI folder served under "quorel://app/".
    struct Bundle {
        std::string folder;
    };
    // An address loaded as it is (a development server).
    struct Url {
        std::string url;
    };
    std::variant<Html, Bundle, Url> value;
};

struct LogicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct WindowOptions {
    // 0 opaque, 1 fully see-through; applied after creation when present.
    std::optional<double> transparency;
    // With a title the window has the toolkit's frame; without one it is
    // undecorated, resizable by its edges, and titled "Quorel".
    std::optional<std::string> title;
    // What the bridge script reports as the page's root.
    std::optional<std::string> root;
    WindowSource source;
    std::optional<LogicalSize> size;
    std::optional<LogicalSize> min_size;
    std::optional<WindowPosition> position;
    bool always_on_top = false;
    bool maximizable = true;
    bool resizable = true;
    bool content_protection = false;
};

}  // namespace quorel_window::window
