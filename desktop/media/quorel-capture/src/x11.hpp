#pragma once

// The X11 side of the screen listing, apart from the connection it runs on,
// for the listing itself and for tests that stage windows on their own
// server.

#include <xcb/xcb.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quorel_capture/screen_source.hpp"

namespace quorel_capture::linux::capture::screen::x11 {

using source::NativeScreenSource;
using source::RandrMonitor;

struct Disconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// XCB's replies and errors are allocated with malloc.
struct Free {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// "X error 3 (major 14, minor 0)".
std::string x_error(const xcb_generic_error_t& error);

struct Atoms {
    xcb_atom_t supporting_wm_check = XCB_ATOM_NONE;
    xcb_atom_t client_list = XCB_ATOM_NONE;
    xcb_atom_t wm_state = XCB_ATOM_NONE;
    xcb_atom_t wm_state_hidden = XCB_ATOM_NONE;
    xcb_atom_t wm_pid = XCB_ATOM_NONE;
    xcb_atom_t wm_window_type = XCB_ATOM_NONE;
    xcb_atom_t wm_window_type_normal = XCB_ATOM_NONE;
    xcb_atom_t wm_window_type_dialog = XCB_ATOM_NONE;
    xcb_atom_t wm_name = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
    xcb_atom_t frame_extents = XCB_ATOM_NONE;
    xcb_atom_t edid = XCB_ATOM_NONE;
    xcb_atom_t exclude_from_capture = XCB_ATOM_NONE;
};

std::expected<Atoms, CaptureError> intern_atoms(xcb_connection_t* connection);

// The monitors of `root` as RandR 1.5 reports them.
std::expected<std::vector<RandrMonitor>, CaptureError> randr_monitors(xcb_connection_t* connection, xcb_window_t root,
                                                                      const Atoms& atoms);

// The top-level windows: the window manager's client list when an EWMH
// window manager runs, else the root's children.
std::expected<std::vector<xcb_window_t>, CaptureError> top_level_windows(xcb_connection_t* connection,
                                                                         xcb_window_t root, const Atoms& atoms);

// The capturable ones among `windows`, in their order; a window that no
// longer exists, or that the server answers about with an error, is left
// out, never the list. Titles that are not UTF-8 are decoded lossily.
std::expected<std::vector<NativeScreenSource::Window>, CaptureError> describe_windows(
    xcb_connection_t* connection, xcb_window_t root, const Atoms& atoms, const std::vector<xcb_window_t>& windows);

}  // namespace quorel_capture::linux::capture::screen::x11
