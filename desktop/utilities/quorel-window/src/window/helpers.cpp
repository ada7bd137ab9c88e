#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>

#include "window/window.hpp"

namespace quorel_window::window {
namespace {

constexpr std::int32_t kMargin = 40;

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

Placement anchored(WindowAnchor anchor, const Rect& monitor, std::int32_t width, std::int32_t height) {
    const std::int32_t right = monitor.width - width - kMargin;
    const std::int32_t bottom = monitor.height - height - kMargin;
    switch (anchor) {
        case WindowAnchor::TopLeft: return {kMargin, kMargin};
        case WindowAnchor::TopRight: return {right, kMargin};
        case WindowAnchor::BottomLeft: return {kMargin, bottom};
        case WindowAnchor::BottomRight: return {right, bottom};
        case WindowAnchor::Center: break;
    }
    return {monitor.width / 2 - width / 2, monitor.height / 2 - height / 2};
}

}  // namespace

std::string init_script(bool dark, const std::optional<std::string>& root, std::string_view version,
                        std::string_view execution_scope) {
    std::string script(bridge_script_template());
    // The UI knows no platform but this one.
    replace_all(script, "###PLATFORM###", "windows");
    replace_all(script, "###VERSION###", version);
    replace_all(script, "###INITIAL_THEME###", dark ? "dark" : "light");
    replace_all(script, "###EXECUTION_SCOPE###", execution_scope);
    if (root) {
        replace_all(script, "###ROOT###", *root);
    }
    return script;
}

std::expected<Placement, std::string> place(const WindowPosition& position, std::optional<Rect> primary,
                                            std::span<const Rect> monitors, std::int32_t width, std::int32_t height) {
    if (const auto* point = std::get_if<WindowPosition::Point>(&position.value)) {
        for (const Rect& m : monitors) {
            if (m.x <= point->x && point->x <= m.x + m.width && m.y <= point->y && point->y <= m.y + m.height) {
                return Placement{point->x, point->y};
            }
        }
    }
    if (!primary) {
        return std::unexpected("Failed to get primary monitor");
    }
    if (const auto* anchor = std::get_if<WindowPosition::Anchor>(&position.value)) {
        return anchored(anchor->anchor, *primary, width, height);
    }
    if (std::holds_alternative<WindowPosition::TopCenter>(position.value)) {
        return Placement{primary->width / 2 - width / 2, 0};
    }
    Placement centred = anchored(WindowAnchor::Center, *primary, width, height);
    centred.recentred = true;
    return centred;
}

std::uint8_t transparency_alpha(double transparency) {
    const double alpha = std::clamp((1.0 - transparency) * 255.0, 0.0, 255.0);
    return static_cast<std::uint8_t>(std::isnan(alpha) ? 255.0 : alpha);
}

Edge hit_edge(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::int32_t border) {
    const bool left = x < border;
    const bool right = x >= width - border;
    const bool top = y < border;
    const bool bottom = y >= height - border;
    if ((left && right) || (top && bottom)) {
        return Edge::None;
    }
    if (top) {
        return left ? Edge::TopLeft : right ? Edge::TopRight : Edge::Top;
    }
    if (bottom) {
        return left ? Edge::BottomLeft : right ? Edge::BottomRight : Edge::Bottom;
    }
    return left ? Edge::Left : right ? Edge::Right : Edge::None;
}

std::string origin_of(std::string_view uri) {
    const std::size_t scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(uri);
    }
    const std::size_t authority_end = uri.find_first_of("/?#", scheme_end + 3);
    std::string origin(uri.substr(0, authority_end));
    std::transform(origin.begin(), origin.begin() + static_cast<std::ptrdiff_t>(scheme_end), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

}  // namespace quorel_window::window
