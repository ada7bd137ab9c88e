#pragma once

// One webview window: a toplevel GtkWindow holding an overlay, the
// compositor's drawing below and the WebKit view above it. Only the window
// sources include the toolkit's headers; the manager sees this interface.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel_json/value.hpp"
#include "quorel_store/framebuffer_view.hpp"
#include "quorel_window/gpu.hpp"
#include "quorel_window/ipc.hpp"
#include "quorel_window/resource.hpp"
#include "quorel_window/window_options.hpp"

typedef struct _GtkWindow GtkWindow;

namespace quorel_window::window {

inline constexpr std::string_view kWindowTarget = "quorel_window::window";

// The title of windows created without one.
inline constexpr std::string_view kDefaultTitle = "Quorel";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kAppPage = "quorel://app/index.html";

// What the toolkit reports about a window, for the manager to act on.
enum class ShellEvent : std::uint8_t { Resized, Moved, CloseRequested, ScaleFactorChanged, ThemeChanged };
using ShellEventSink = std::function<void(std::uint32_t window_id, ShellEvent event)>;

struct WindowContext {
    std::uint32_t id = 0;
    std::string version;
    ipc::IpcSink sink;
    resource::ResourceManagerHandle resources;
    std::shared_ptr<gpu::GpuContext> gpu;
    ShellEventSink on_event;
};

using Result = std::expected<void, std::string>;

class Window {
public:
    static std::expected<std::unique_ptr<Window>, std::string> create(WindowOptions options, WindowContext context);

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    // Destroys the view, the surface and the toplevel.
    ~Window();

    std::uint32_t id() const;

    // Fits the surface to the client area and redraws it.
    Result resize();
    Result render();
    Result update_framebuffer_views(std::vector<quorel_store::FramebufferView> views);
    // Physical pixels.
    gpu::PhysicalSize content_size() const;
    std::pair<std::int32_t, std::int32_t> outer_position() const;

    void toggle_maximize();
    Result drag();
    void minimize();
    void show();
    void hide();
    // Logical pixels.
    void set_min_size(std::uint32_t width, std::uint32_t height);
    void set_size(std::uint32_t width, std::uint32_t height);
    void activate();
    void set_transparency(double transparency);
    // The page learns the theme as soon as it can run scripts; the compositor
    // at once.
    Result apply_theme();
    // Runs "window.quorel.ipc.forward(<json>)" in the page; a page that is
    // loading gets it once loaded. A failed run is logged.
    Result forward_ipc(const quorel_json::JsonValue& message);

    GtkWindow* gtk_window() const;

    struct Impl;

private:
    explicit Window(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Marks the toplevel's X window, realising it unmapped if need be, with
// `kExcludeFromCaptureProperty` (CARDINAL 1), which the program's screen
// capture leaves out of its recordings and its window list; `false` removes
// the mark. A backend without X properties refuses, which is ignored. From
// the first window protected on, every popup window the program realises
// (menus, tooltips, drop-down lists) carries the mark too.
void set_content_protection(GtkWindow* window, bool protect);

// Spelt the same in the capture library, which reads it.
inline constexpr std::string_view kExcludeFromCaptureProperty = "_QUOREL_EXCLUDE_FROM_CAPTURE";

// The steps above that need no toolkit.

// The bridge script with its placeholders filled; without a root
// "###ROOT###" stays.
std::string init_script(bool dark, const std::optional<std::string>& root, std::string_view version,
                        std::string_view execution_scope);
// The script as compiled in, placeholders unfilled.
std::string_view bridge_script_template();

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct Placement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    // A point on no display: centred instead.
    bool recentred = false;
};

// Where a window of the given outer size goes, in physical pixels. Fails
// with "Failed to get primary monitor" without a primary display.
std::expected<Placement, std::string> place(const WindowPosition& position, std::optional<Rect> primary,
                                            std::span<const Rect> monitors, std::int32_t width, std::int32_t height);

// 0 opaque .. 1 invisible, as an 8-bit alpha.
std::uint8_t transparency_alpha(double transparency);

// Which edge of an undecorated window a point (window coordinates) resizes,
// with the ring `border` pixels thick; none inside, or where opposite edges
// meet in a window too small for the ring.
enum class Edge : std::uint8_t { None, Left, Right, Top, TopLeft, TopRight, Bottom, BottomLeft, BottomRight };
Edge hit_edge(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::int32_t border);

inline constexpr std::int32_t kResizeBorder = 8;

// "scheme://host[:port]" of an address, or the address itself when it has no
// authority ("about:blank"); "quorel://app" for the app's pages.
std::string origin_of(std::string_view uri);

}  // namespace quorel_window::window
