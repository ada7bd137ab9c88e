#pragma once

// The program's own windows left out of a display's frames: where a window
// with the mark covers the frame, the frame is drawn again from the windows
// below and above it, each from its Composite pixmap, over black.

#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "screen_item.hpp"

namespace quorel_capture::linux::capture::screen::exclusion {

// A Render format for a visual, and whether it has alpha.
struct VisualFormat {
    xcb_render_pictformat_t format = 0;
    bool alpha = false;
};

class Exclusion {
public:
    // Watches the top-level windows of `root` on `connection`, whose Render
    // formats for the screen's visuals are `formats`.
    Exclusion(xcb_connection_t* connection, xcb_window_t root, std::map<xcb_visualid_t, VisualFormat> formats);
    Exclusion(const Exclusion&) = delete;
    Exclusion& operator=(const Exclusion&) = delete;
    ~Exclusion();

    // Whether the server can leave windows out: Composite 0.2 and the mark's
    // atom. Without, nothing is redrawn.
    bool available() const { return available_; }

    // An event of the connection: the windows' stacking, places, maps and
    // marks are read again before the next frame when it changed them.
    void take_event(const xcb_generic_event_t& event);
    // Whether an event since the last frame's drawing changed the windows.
    bool stale() const { return stale_; }

    // Draws again, in `target` (the frame's box at `origin` in root pixels,
    // `columns` by `rows`), what the marked windows cover of it. Requests
    // only: the caller's next round trip waits for them.
    void redraw(xcb_render_picture_t target, std::int64_t origin_x, std::int64_t origin_y, std::uint32_t columns,
                std::uint32_t rows);

private:
    struct TopLevel {
        xcb_window_t window = XCB_NONE;
        item::Rect rect;
        bool marked = false;
        xcb_pixmap_t pixmap = XCB_NONE;
        xcb_render_picture_t picture = XCB_NONE;
        bool alpha = false;
    };

    void read_windows();
    void release();

    xcb_connection_t* connection_;
    xcb_window_t root_;
    std::map<xcb_visualid_t, VisualFormat> formats_;
    xcb_atom_t mark_ = XCB_ATOM_NONE;
    bool available_ = false;
    bool redirected_ = false;
    bool stale_ = true;
    // The viewable ones, bottom first; empty while none is marked.
    std::vector<TopLevel> windows_;
};

}  // namespace quorel_capture::linux::capture::screen::exclusion
