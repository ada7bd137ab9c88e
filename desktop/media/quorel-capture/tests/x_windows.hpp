/*
 * Builds X11 windows from a description and switches a monitor's mode, so that capture tests have
 * known content to find. A `TestWindows` owns the connection, and a test checks `connected` before
 * it creates anything. Requests are only queued by xcb, so the calls that change a window end with
 * a round trip to the server, after which a capture client on another connection sees the result.
 * `DisplayMode` borrows a `TestWindows` for its requests and puts the old mode back in its
 * destructor, so it must be destroyed first.
 */
#pragma once

// Windows that a test puts on its own X server, with the properties a
// client or window manager would give them.

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtk_test_support.hpp"
#include "x11.hpp"

namespace quorel_capture_test {

namespace x11 = quorel_capture::linux::capture::screen::x11;

// An empty optional leaves its property off the window, which differs from a present but empty
// value: `wm_name = ""` sets a WM_NAME of zero length. The defaults give a mapped window of 300 x
// 200 at (10, 20) with neither name nor pid.
struct WindowSpec {
    std::optional<std::string> net_wm_name;  // UTF-8
    std::optional<std::string> wm_name;      // Latin-1
    std::int16_t x = 10;
    std::int16_t y = 20;
    std::uint16_t width = 300;
    std::uint16_t height = 200;
    bool mapped = true;
    // When true, a window manager leaves the window's mapping and placement alone, as for menus
    // and tooltips.
    bool override_redirect = false;
    std::optional<std::uint32_t> pid;
    std::vector<std::string> types;   // "_NET_WM_WINDOW_TYPE_..." atom names
    std::vector<std::string> states;  // "_NET_WM_STATE_..." atom names
    // Left, right, top and bottom in the EWMH order. The list is sent with whatever length it has,
    // so a test can also set a property of the wrong size.
    std::optional<std::vector<std::uint32_t>> frame_extents;
    // 0xRRGGBB that the server fills the window with; 0xAARRGGBB,
    // premultiplied, for a window of 32 bits with alpha.
    std::optional<std::uint32_t> background;
    // Chooses a visual of depth 32 instead of the root's; it has no effect on how `background` is
    // read, so the caller supplies a pixel in the matching format.
    bool alpha = false;
    // The value of the program's mark for its own windows.
    std::optional<std::uint32_t> exclude_from_capture;
};

// Creates windows as children of the first screen's root and keeps no list of them: a test holds
// the returned ids and may destroy a window early with `destroy`.
class TestWindows {
public:
    // On the display of quorel_gtk_test::ensure_server, started here when
    // it is not yet.
    TestWindows() : server_error_(quorel_gtk_test::ensure_server()), connection_(xcb_connect(nullptr, nullptr)) {
        // `xcb_connect` returns an object even when it fails, so the error has to be asked for
        // before the setup data is read. On failure `root_` stays XCB_NONE, which is what
        // `connected` reports.
        if (xcb_connection_has_error(connection_.get()) == 0) {
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root;
        }
    }

    bool connected() const { return root_ != XCB_NONE; }
    xcb_connection_t* connection() const { return connection_.get(); }
    xcb_window_t root() const { return root_; }

    // Waits for a reply on each call. The 0 passed as `only_if_exists` makes the server create a
    // name it doesn't know yet, so XCB_ATOM_NONE comes back only when the request itself fails.
    xcb_atom_t atom(std::string_view name) const {
        x11::Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_.get(), xcb_intern_atom(connection_.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    // Creates the window, sets its properties and maps it last, so that a client reacting to the
    // mapping already finds names, types and states in place. The closing `sync` makes all of it
    // visible to other connections before the id is returned.
    xcb_window_t create(const WindowSpec& spec) {
        xcb_connection_t* c = connection_.get();
        const xcb_window_t window = xcb_generate_id(c);
        // Values go in the order of their mask bits.
        std::vector<std::uint32_t> values;
        // Override-redirect is always in the mask, so `values` is never empty. With a background
        // and alpha the order is back pixel, border pixel, override-redirect, colormap; without
        // either it is override-redirect alone.
        std::uint32_t mask = XCB_CW_OVERRIDE_REDIRECT;
        if (spec.background) {
            mask |= XCB_CW_BACK_PIXEL;
            values.push_back(*spec.background);
        }
        std::uint8_t depth = XCB_COPY_FROM_PARENT;
        xcb_visualid_t visual = XCB_COPY_FROM_PARENT;
        if (spec.alpha) {
            // Another depth than the root's needs a border pixel and a
            // colormap of its own.
            depth = 32;
            visual = visual_of_depth(32);
            mask |= XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP;
            // The border pixel. Left out, the border would be copied from the parent, which the
            // server refuses with a BadMatch error when the depths differ.
            values.push_back(0);
        }
        values.push_back(spec.override_redirect ? 1u : 0u);
        if (spec.alpha) {
            // Made for the same visual as the window, since the server refuses a colormap of
            // another visual. This is why its value is pushed apart from the border's:
            // override-redirect lies between them in the mask.
            const xcb_colormap_t colormap = xcb_generate_id(c);
            xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, root_, visual);
            values.push_back(colormap);
        }
        xcb_create_window(c, depth, window, root_, spec.x, spec.y, spec.width, spec.height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask, values.data());
        if (spec.net_wm_name) {
            set_text(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), *spec.net_wm_name);
        }
        if (spec.wm_name) {
            set_text(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, *spec.wm_name);
        }
        if (spec.pid) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*spec.pid);
        }
        if (spec.exclude_from_capture) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_QUOREL_EXCLUDE_FROM_CAPTURE"),
                                XCB_ATOM_CARDINAL, 32, 1, &*spec.exclude_from_capture);
        }
        set_atoms(window, "_NET_WM_WINDOW_TYPE", spec.types);
        set_atoms(window, "_NET_WM_STATE", spec.states);
        if (spec.frame_extents) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 32,
                                static_cast<std::uint32_t>(spec.frame_extents->size()), spec.frame_extents->data());
        }
        if (spec.mapped) {
            xcb_map_window(c, window);
        }
        sync();
        return window;
    }

    // The screen's first true-colour visual of `depth`, or 0.
    xcb_visualid_t visual_of_depth(std::uint8_t depth) const {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
        for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
            if (d.data->depth != depth) {
                continue;
            }
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
                if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                    return v.data->visual_id;
                }
            }
        }
        return 0;
    }

    // Replaces the whole property, so it also serves to rename a window that already exists.
    // Format 8 makes the length a count of bytes, without a terminating NUL, and the caller
    // chooses `type` to match the encoding of `text`.
    void set_text(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::string_view text) {
        xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, window, property, type, 8,
                            static_cast<std::uint32_t>(text.size()), text.data());
        sync();
    }

    void destroy(xcb_window_t window) {
        xcb_destroy_window(connection_.get(), window);
        sync();
    }

    // Returns once the server has carried out every request sent so far, so
    // that other clients see their effect.
    void sync() {
        // The reply's content is unused. The server handles one connection's requests in order, so
        // an answer to this one means that those before it are done.
        x11::Owned<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
    }

private:
    void set_atoms(xcb_window_t window, std::string_view property, const std::vector<std::string>& names) {
        // No names means no property at all, rather than one with an empty list.
        if (names.empty()) {
            return;
        }
        std::vector<xcb_atom_t> atoms;
        for (const auto& name : names) {
            atoms.push_back(atom(name));
        }
        xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
    }

    // Declared before `connection_` because members are initialised in this order: the server has
    // to be up before `xcb_connect` looks for it.
    std::string server_error_;
    x11::Connection connection_;
    xcb_window_t root_ = XCB_NONE;
};

// The first output's CRTC set to a mode of `width` x `height` (made when the
// server has none) for the object's life, then set back, as xrandr --mode
// would: the monitor changes size, the screen keeps its own.
class DisplayMode {
public:
    // Looks up the first output and its CRTC, saves the CRTC's settings, finds or makes the mode
    // and then sets it. Each failure fills `error_` and returns with `changed_` still false, so
    // the destructor then leaves the display alone.
    DisplayMode(TestWindows& windows, std::uint16_t width, std::uint16_t height) : windows_(windows) {
        xcb_connection_t* c = windows_.connection();
        x11::Owned<xcb_randr_get_screen_resources_reply_t> resources(xcb_randr_get_screen_resources_reply(
            c, xcb_randr_get_screen_resources(c, windows_.root()), nullptr));
        if (!resources || xcb_randr_get_screen_resources_outputs_length(resources.get()) == 0) {
            error_ = "no RandR output";
            return;
        }
        output_ = xcb_randr_get_screen_resources_outputs(resources.get())[0];
        x11::Owned<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, output_, resources->config_timestamp), nullptr));
        if (!output || output->crtc == XCB_NONE) {
            error_ = "the output has no CRTC";
            return;
        }
        crtc_ = output->crtc;
        x11::Owned<xcb_randr_get_crtc_info_reply_t> crtc(
            xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc_, resources->config_timestamp), nullptr));
        if (!crtc) {
            error_ = "no CRTC information";
            return;
        }
        // Saved before anything changes. `set` sends the same position and rotation for the new
        // mode and for the way back, so only the mode differs.
        original_ = crtc->mode;
        x_ = crtc->x;
        y_ = crtc->y;
        rotation_ = crtc->rotation;
        xcb_randr_mode_t mode = XCB_NONE;
        const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_modes(resources.get());
        // Matches by size alone, whatever the refresh rate; when several modes fit, the last one
        // in the list is taken.
        for (int i = 0; i < xcb_randr_get_screen_resources_modes_length(resources.get()); ++i) {
            if (modes[i].width == width && modes[i].height == height) {
                mode = modes[i].id;
            }
        }
        if (mode == XCB_NONE) {
            const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-test";
            // Timings are the size plus fixed blanking. For 800 x 600, `htotal` is 1056 and
            // `vtotal` 628, so 40,000,000 / (1056 x 628) gives about 60 Hz; a larger size gets a
            // lower rate from the same clock.
            xcb_randr_mode_info_t info{};
            info.width = width;
            info.height = height;
            info.dot_clock = 40'000'000;
            info.hsync_start = static_cast<std::uint16_t>(width + 40);
            info.hsync_end = static_cast<std::uint16_t>(width + 168);
            info.htotal = static_cast<std::uint16_t>(width + 256);
            info.vsync_start = static_cast<std::uint16_t>(height + 1);
            info.vsync_end = static_cast<std::uint16_t>(height + 5);
            info.vtotal = static_cast<std::uint16_t>(height + 28);
            info.name_len = static_cast<std::uint16_t>(name.size());
            x11::Owned<xcb_randr_create_mode_reply_t> created(xcb_randr_create_mode_reply(
                c, xcb_randr_create_mode(c, windows_.root(), info, static_cast<std::uint32_t>(name.size()), name.data()),
                nullptr));
            if (!created) {
                error_ = "RRCreateMode failed";
                return;
            }
            mode = created->mode;
            // A new mode belongs to no output, and a CRTC accepts only modes that its outputs
            // have. No reply is awaited: the request goes out ahead of those in `set`, on the same
            // connection.
            xcb_randr_add_output_mode(c, output_, mode);
        }
        if (!set(mode)) {
            error_ = "RRSetCrtcConfig failed";
            return;
        }
        // Set only after the server accepted the mode, so the destructor restores just what was
        // really changed.
        changed_ = true;
    }
    DisplayMode(const DisplayMode&) = delete;
    DisplayMode& operator=(const DisplayMode&) = delete;
    ~DisplayMode() {
        if (changed_) {
            set(original_);
        }
    }

    // Empty when the mode is set.
    const std::string& error() const { return error_; }

private:
    // Used for the new mode and for the restore. Needs `crtc_`, `output_`, the position and the
    // rotation filled in by the constructor.
    bool set(xcb_randr_mode_t mode) const {
        xcb_connection_t* c = windows_.connection();
        // Asked for anew on each call, because the server rejects a configuration timestamp older
        // than its latest change, and making a mode or an earlier `set` may have moved it on.
        x11::Owned<xcb_randr_get_screen_resources_reply_t> resources(xcb_randr_get_screen_resources_reply(
            c, xcb_randr_get_screen_resources(c, windows_.root()), nullptr));
        if (!resources) {
            return false;
        }
        x11::Owned<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
            c,
            xcb_randr_set_crtc_config(c, crtc_, XCB_CURRENT_TIME, resources->config_timestamp, x_, y_, mode, rotation_, 1,
                                      &output_),
            nullptr));
        windows_.sync();
        // A reply alone isn't success: the server also answers a request it turned down, with the
        // reason in `status`.
        return set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    }

    // Borrowed, and used again by the destructor, so the `TestWindows` must outlive this object.
    TestWindows& windows_;
    std::string error_;
    xcb_randr_output_t output_ = XCB_NONE;
    xcb_randr_crtc_t crtc_ = XCB_NONE;
    xcb_randr_mode_t original_ = XCB_NONE;
    std::int16_t x_ = 0;
    std::int16_t y_ = 0;
    std::uint16_t rotation_ = XCB_RANDR_ROTATION_ROTATE_0;
    bool changed_ = false;
};

}  // namespace quorel_capture_test
