/*
 * Finds what is to be grabbed from an X server, with blocking round trips on a connection that the
 * caller passes in. A monitor needs only its name looked up among the RandR monitors. A window
 * takes more steps: climb to its frame, redirect that frame, then name its pixmap and read its
 * rectangle, and naming works only once the window is redirected. No state is kept between calls,
 * so a result describes the moment of its query.
 */
#include "screen_item.hpp"

#include <xcb/composite.h>

#include <cstdlib>

namespace quorel_capture::linux::capture::screen::item {

namespace {

// `error` is read here, after the reply call has set it.
template <class Reply>
std::expected<x11::Owned<Reply>, CaptureError> reply_of(Reply* reply, xcb_generic_error_t** error, std::string_view request) {
    // The caller passes the address because function arguments have no fixed evaluation order: a
    // plain error pointer could be read before the reply call has filled it.
    x11::Owned<xcb_generic_error_t> owned_error(*error);
    if (reply == nullptr) {
        return std::unexpected(
            CaptureError::with_cause(std::string(request) + " failed", owned_error ? x11::x_error(*owned_error) : "no reply"));
    }
    return x11::Owned<Reply>(reply);
}

}  // namespace

// The cookie has to come from a `_checked` request. The wait lasts until the server has processed
// it, and a null error means success.
std::expected<void, CaptureError> check(xcb_connection_t* connection, xcb_void_cookie_t cookie, std::string_view request) {
    x11::Owned<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    if (error) {
        return std::unexpected(CaptureError::with_cause(std::string(request) + " failed", x11::x_error(*error)));
    }
    return {};
}

std::expected<Display, ConnectFailure> connect() {
    int screen_number = 0;
    x11::Connection connection(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(connection.get()) != 0) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(ConnectFailure{
            true, CaptureError{"cannot connect to the X display \"" + std::string(display != nullptr ? display : "") + "\""}});
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    // The display string picks the screen: ":0.1" gives 1, so one step is taken. With a single
    // screen that step brings `rem` to 0, which ends the loop and is reported below as a missing
    // screen.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return std::unexpected(
            ConnectFailure{false, CaptureError{"The X display has no screen " + std::to_string(screen_number)}});
    }
    const xcb_window_t root = screens.data->root;
    return Display{std::move(connection), root};
}

std::expected<Rect, CaptureError> monitor_rect(xcb_connection_t* connection, xcb_window_t root, const std::string& name) {
    auto atoms = x11::intern_atoms(connection);
    if (!atoms) {
        return std::unexpected(atoms.error());
    }
    auto monitors = x11::randr_monitors(connection, root, *atoms);
    if (!monitors) {
        return std::unexpected(monitors.error());
    }
    for (const auto& monitor : *monitors) {
        if (monitor.name == name) {
            return Rect{monitor.x, monitor.y, monitor.width, monitor.height};
        }
    }
    return std::unexpected(CaptureError{"The X display has no monitor " + name});
}

std::expected<xcb_window_t, CaptureError> frame_of(xcb_connection_t* connection, xcb_window_t root,
                                                   xcb_window_t window) {
    // Costs one round trip per level. For a client C inside frame F, C's parent is F, so the loop
    // goes on; F's parent is the root, so F is returned.
    for (xcb_window_t current = window;;) {
        xcb_generic_error_t* error = nullptr;
        auto tree = reply_of(xcb_query_tree_reply(connection, xcb_query_tree(connection, current), &error), &error,
                             "QueryTree");
        if (!tree) {
            return std::unexpected(tree.error());
        }
        // A root window has no parent, so the XCB_NONE test ends the climb even when it starts at
        // a root or below another screen's.
        if ((*tree)->parent == root || (*tree)->parent == XCB_NONE) {
            return current;
        }
        current = (*tree)->parent;
    }
}

std::expected<void, CaptureError> redirect(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_composite_id);
    if (extension == nullptr || extension->present == 0) {
        return std::unexpected(CaptureError{"The X display has no Composite extension"});
    }
    xcb_generic_error_t* error = nullptr;
    auto version = reply_of(xcb_composite_query_version_reply(connection, xcb_composite_query_version(connection, 0, 2),
                                                               &error),
                            &error, "CompositeQueryVersion");
    if (!version) {
        return std::unexpected(version.error());
    }
    // Naming a window's pixmap, which `name_pixmap` relies on, came with Composite 0.2.
    if ((*version)->major_version == 0 && (*version)->minor_version < 2) {
        return std::unexpected(CaptureError{"The X display's Composite is older than 0.2"});
    }
    // Automatic redirection leaves the server painting the window on screen as before. It lasts no
    // longer than this connection, which must therefore stay open while the pixmap is in use.
    return check(connection,
                 xcb_composite_redirect_window_checked(connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                 "CompositeRedirectWindow");
}

std::expected<Rect, CaptureError> window_rect(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window) {
    // Both requests go out before either reply is awaited, which saves a round trip.
    const auto geometry_cookie = xcb_get_geometry(connection, window);
    const auto origin_cookie = xcb_translate_coordinates(connection, window, root, 0, 0);
    xcb_generic_error_t* error = nullptr;
    auto geometry = reply_of(xcb_get_geometry_reply(connection, geometry_cookie, &error), &error, "GetGeometry");
    // `reply_of` has taken over the first error, so the pointer is cleared before it is used
    // again.
    error = nullptr;
    auto origin = reply_of(xcb_translate_coordinates_reply(connection, origin_cookie, &error), &error,
                           "TranslateCoordinates");
    if (!geometry) {
        return std::unexpected(geometry.error());
    }
    if (!origin) {
        return std::unexpected(origin.error());
    }
    // Translating (0, 0) gives the corner inside the border, and the geometry leaves the border
    // out too. With a border of 2, an origin of (102, 52) and a size of 800x600, the result is
    // (100, 50) and 804x604.
    const std::int32_t border = (*geometry)->border_width;
    return Rect{(*origin)->dst_x - border, (*origin)->dst_y - border,
                static_cast<std::uint32_t>((*geometry)->width + 2 * border),
                static_cast<std::uint32_t>((*geometry)->height + 2 * border)};
}

std::expected<xcb_pixmap_t, CaptureError> name_pixmap(xcb_connection_t* connection, xcb_window_t window) {
    // The id is chosen on the client side and names a pixmap only if the request succeeds. The
    // caller then has to free it; until then the pixmap outlives a resize, still holding the old
    // contents.
    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    auto named = check(connection, xcb_composite_name_window_pixmap_checked(connection, window, pixmap),
                       "CompositeNameWindowPixmap");
    if (!named) {
        return std::unexpected(named.error());
    }
    return pixmap;
}

}  // namespace quorel_capture::linux::capture::screen::item
