#pragma once

// What screen sessions and screenshots grab on X11: a monitor's rectangle of
// the root window, or a top-level window's frame redirected with Composite
// and read through its window pixmap (which holds the frame even where other
// windows cover it).

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <string>

#include "quorel_capture/error.hpp"
#include "x11.hpp"

namespace quorel_capture::linux::capture::screen::item {

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A connection to the X display of the environment and its root window.
struct Display {
    x11::Connection connection;
    xcb_window_t root = XCB_NONE;
};
struct ConnectFailure {
    // No X display answered, as against one without the screen asked for.
    bool unreachable = false;
    CaptureError error;
};
std::expected<Display, ConnectFailure> connect();

// The rectangle of the RandR monitor named `name`, as it is now.
std::expected<Rect, CaptureError> monitor_rect(xcb_connection_t* connection, xcb_window_t root, const std::string& name);

// The window's frame: its ancestor that is a child of the root (the window
// itself without a reparenting window manager).
std::expected<xcb_window_t, CaptureError> frame_of(xcb_connection_t* connection, xcb_window_t root,
                                                   xcb_window_t window);

// Redirects `window` with Composite, so that it keeps a pixmap of its own.
std::expected<void, CaptureError> redirect(xcb_connection_t* connection, xcb_window_t window);

// The window's rectangle in root pixels, border included: what its pixmap holds.
std::expected<Rect, CaptureError> window_rect(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window);

// A new name for the window's current pixmap; a resize or a new map gives
// the window another pixmap, which needs a new name.
std::expected<xcb_pixmap_t, CaptureError> name_pixmap(xcb_connection_t* connection, xcb_window_t window);

// The outcome of a checked request, named after it when it failed.
std::expected<void, CaptureError> check(xcb_connection_t* connection, xcb_void_cookie_t cookie, std::string_view request);

}  // namespace quorel_capture::linux::capture::screen::item
