/*
 * Lists the monitors and windows of the X display that can be captured, and tells whether the
 * cursor can be. enumerate opens a connection, interns the atoms the other queries need, reads the
 * monitors through RandR, collects candidate windows and keeps those a user would pick, then wraps
 * both kinds as NativeScreenSource, displays first. Requests are sent in batches before their
 * replies are read, to save round trips, and replies are mostly taken even after a failure so that
 * none stays queued on the connection. A window that vanishes midway is skipped, while a failed
 * monitor query fails the listing.
 */
#include "quorel_capture/screen_source.hpp"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "quorel_log/log.hpp"
#include "quorel_sys/utf8.hpp"
#include "screen_item.hpp"
#include "x11.hpp"

namespace quorel_capture::linux::capture::screen {

namespace x11 {

// Error code 3 for major opcode 20 reads "X error 3 (major 20, minor 0)".
std::string x_error(const xcb_generic_error_t& error) {
    return "X error " + std::to_string(error.error_code) + " (major " + std::to_string(error.major_code) + ", minor " +
           std::to_string(error.minor_code) + ")";
}

namespace {

// The errors of a request on a window that has gone meanwhile.
constexpr std::uint8_t kBadWindow = 3;
// GetGeometry takes any drawable, so it answers with this code, not BadWindow, for a window that
// has gone.
constexpr std::uint8_t kBadDrawable = 9;
// In 32-bit units: a quarter of a megabyte of title.
constexpr std::uint32_t kLongPropertyLength = 1 << 16;

// A request's reply, or its error.
template <class Reply>
struct Answer {
    // At most one of the two is set; both are empty when the connection itself broke.
    Owned<Reply> reply;
    Owned<xcb_generic_error_t> error;

    bool gone() const { return error && (error->error_code == kBadWindow || error->error_code == kBadDrawable); }
};

// Waits for the reply that belongs to the cookie and takes ownership of whichever came, reply or
// error. Each cookie is to be redeemed once.
template <class Reply, class Cookie, class Fetch>
Answer<Reply> answer(xcb_connection_t* connection, Cookie cookie, Fetch fetch) {
    xcb_generic_error_t* error = nullptr;
    Owned<Reply> reply(fetch(connection, cookie, &error));
    return Answer<Reply>{std::move(reply), Owned<xcb_generic_error_t>(error)};
}

Answer<xcb_get_property_reply_t> property_answer(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
    return answer<xcb_get_property_reply_t>(connection, cookie, xcb_get_property_reply);
}

// The request's reply or, when it is missing, the failure named after the
// request.
template <class Reply>
std::expected<Reply*, CaptureError> required(const Answer<Reply>& answer, std::string_view request) {
    if (!answer.reply) {
        return std::unexpected(
            CaptureError::with_cause(std::string(request) + " failed", answer.error ? x_error(*answer.error) : "no reply"));
    }
    // Borrowed from the Answer, which has to stay alive while the pointer is used.
    return answer.reply.get();
}

// The 32-bit values of a property of `type`; empty when it is absent or of
// another type.
std::vector<std::uint32_t> values32(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
    // A property that is not set comes back as a valid reply of type None and format 0, so absence
    // ends here as well and is not an error.
    if (reply == nullptr || reply->type != type || reply->format != 32) {
        return {};
    }
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    // The length is in bytes: 12 bytes make three values. They are copied, so the result outlives
    // the reply.
    return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply) / 4);
}

// A view into the reply, not terminated by a zero byte. The reply must not be null; window_title
// checks that before it calls.
std::string_view bytes_of(const xcb_get_property_reply_t* reply) {
    return std::string_view(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string text;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            // Code points from 0x80 to 0xFF take two bytes in UTF-8, the upper two bits in the
            // first and the lower six in the second: 0xE9 becomes 0xC3 0xA9.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

// _NET_WM_NAME when the window has it, else WM_NAME (Latin-1 unless it says
// it is UTF-8). A client may set bytes that are not UTF-8 where it says they
// are: they are decoded lossily, as monitor names are, so that one window's
// title never costs the listing.
std::string window_title(const xcb_get_property_reply_t* net_name, const xcb_get_property_reply_t* name,
                         const Atoms& atoms) {
    // A _NET_WM_NAME that is set but empty counts as the title; WM_NAME is read when the property
    // is absent or has another type or format.
    if (net_name != nullptr && net_name->type == atoms.utf8_string && net_name->format == 8) {
        return quorel_sys::to_utf8_lossy(bytes_of(net_name));
    }
    if (name == nullptr || name->type == XCB_ATOM_NONE || name->format != 8) {
        return std::string();
    }
    if (name->type == atoms.utf8_string) {
        return quorel_sys::to_utf8_lossy(bytes_of(name));
    }
    return latin1_to_utf8(bytes_of(name));
}

// Hz of a mode, from its pixel clock and totals; 0 when they say nothing.
std::uint32_t mode_rate(const xcb_randr_mode_info_t& mode) {
    // A clock of 148,500,000 with totals of 2200 x 1125 gives 60. The line count is a double
    // because interlacing halves it: 1125 lines become 562.5, and a clock of 74,250,000 again
    // gives 60.
    double lines = mode.vtotal;
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0) {
        lines *= 2;
    }
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0) {
        lines /= 2;
    }
    // Guards the division below, as a mode may come with zero totals.
    if (mode.htotal == 0 || lines <= 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::lround(mode.dot_clock / (mode.htotal * lines)));
}

}  // namespace

// All names are asked for before the first reply is read, so the 13 atoms cost one round trip.
std::expected<Atoms, CaptureError> intern_atoms(xcb_connection_t* connection) {
    Atoms atoms;
    const std::array<std::pair<xcb_atom_t*, std::string_view>, 13> names = {{
        {&atoms.supporting_wm_check, "_NET_SUPPORTING_WM_CHECK"},
        {&atoms.client_list, "_NET_CLIENT_LIST"},
        {&atoms.wm_state, "_NET_WM_STATE"},
        {&atoms.wm_state_hidden, "_NET_WM_STATE_HIDDEN"},
        {&atoms.wm_pid, "_NET_WM_PID"},
        {&atoms.wm_window_type, "_NET_WM_WINDOW_TYPE"},
        {&atoms.wm_window_type_normal, "_NET_WM_WINDOW_TYPE_NORMAL"},
        {&atoms.wm_window_type_dialog, "_NET_WM_WINDOW_TYPE_DIALOG"},
        {&atoms.wm_name, "_NET_WM_NAME"},
        {&atoms.utf8_string, "UTF8_STRING"},
        {&atoms.frame_extents, "_NET_FRAME_EXTENTS"},
        {&atoms.edid, "EDID"},
        {&atoms.exclude_from_capture, screen::source::kExcludeFromCaptureProperty},
    }};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The 0 is only_if_exists: the server makes an atom that does not exist yet, so a
        // successful reply carries a usable atom even for a name no client has used.
        cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(names[i].second.size()),
                                     names[i].second.data());
    }
    std::optional<CaptureError> failure;
    // Goes on after a failure so that the remaining replies are taken off the connection.
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto interned = answer<xcb_intern_atom_reply_t>(connection, cookies[i], xcb_intern_atom_reply);
        auto reply = required(interned, "InternAtom");
        if (!reply) {
            // Keeps the first failure; a later one does not replace it.
            failure = failure.value_or(reply.error());
            continue;
        }
        *names[i].first = (*reply)->atom;
    }
    if (failure) {
        return std::unexpected(*failure);
    }
    return atoms;
}

namespace {

// RandR 1.5 or later, which lists monitors.
std::expected<void, CaptureError> check_randr_version(xcb_connection_t* connection) {
    // xcb caches this reply and owns it together with the connection, so it is not wrapped in
    // Owned and must not be freed.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_randr_id);
    if (extension == nullptr || extension->present == 0) {
        return std::unexpected(CaptureError{"The X display has no RandR extension"});
    }
    auto version = answer<xcb_randr_query_version_reply_t>(connection, xcb_randr_query_version(connection, 1, 5),
                                                           xcb_randr_query_version_reply);
    auto version_reply = required(version, "RRQueryVersion");
    if (!version_reply) {
        return std::unexpected(version_reply.error());
    }
    // 1.4 is refused; 1.5, 1.6 and 2.0 pass.
    if ((*version_reply)->major_version < 1 ||
        ((*version_reply)->major_version == 1 && (*version_reply)->minor_version < 5)) {
        return std::unexpected(CaptureError{"The X display's RandR is older than 1.5"});
    }
    return {};
}

// Each monitor's rate from the mode of its CRTC, where it has one.
void read_refresh_rates(xcb_connection_t* connection, const xcb_randr_get_screen_resources_current_reply_t* resources,
                        const std::vector<std::optional<xcb_randr_get_crtc_info_cookie_t>>& crtcs,
                        std::vector<RandrMonitor>& result) {
    // Points into the resources reply, which the caller keeps alive during this call.
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources);
    const int mode_count = xcb_randr_get_screen_resources_current_modes_length(resources);
    // crtcs and result run in parallel, one entry per monitor, so one index serves both.
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (!crtcs[i]) {
            continue;
        }
        auto crtc = answer<xcb_randr_get_crtc_info_reply_t>(connection, *crtcs[i], xcb_randr_get_crtc_info_reply);
        // A CRTC that cannot be read leaves the monitor's rate as it was and does not fail the
        // listing.
        if (!crtc.reply) {
            continue;
        }
        for (int m = 0; m < mode_count; ++m) {
            // A CRTC that is switched off has no mode, matches none of these and leaves the rate
            // alone.
            if (modes[m].id == crtc.reply->mode) {
                result[i].refresh_rate = mode_rate(modes[m]);
            }
        }
    }
}

}  // namespace

// Works in waves, each sent whole before its replies are read: first monitors and resources, then
// each monitor's name, EDID and output, last the CRTCs those outputs name. Monitors keep the
// server's order throughout. A missing name fails the listing, a missing EDID or CRTC does not.
std::expected<std::vector<RandrMonitor>, CaptureError> randr_monitors(xcb_connection_t* connection, xcb_window_t root,
                                                                      const Atoms& atoms) {
    if (auto checked = check_randr_version(connection); !checked) {
        return std::unexpected(checked.error());
    }
    // Sent before the wait for the monitors' reply, so both answers come in one round trip. The 1
    // passed to RRGetMonitors asks for active monitors alone.
    auto resources_cookie = xcb_randr_get_screen_resources_current(connection, root);
    auto monitors = answer<xcb_randr_get_monitors_reply_t>(connection, xcb_randr_get_monitors(connection, root, 1),
                                                           xcb_randr_get_monitors_reply);
    auto resources = answer<xcb_randr_get_screen_resources_current_reply_t>(
        connection, resources_cookie, xcb_randr_get_screen_resources_current_reply);
    // Both replies have been taken by now, so a failure of the first does not leave the second
    // queued.
    auto monitors_reply = required(monitors, "RRGetMonitors");
    if (!monitors_reply) {
        return std::unexpected(monitors_reply.error());
    }
    auto resources_reply = required(resources, "RRGetScreenResourcesCurrent");
    if (!resources_reply) {
        return std::unexpected(resources_reply.error());
    }

    // A monitor with its requests still under way. The edid and info cookies stand for real
    // requests just when output is set; otherwise they stay zero and must not be redeemed.
    struct Pending {
        RandrMonitor monitor;
        xcb_get_atom_name_cookie_t name;
        std::optional<xcb_randr_output_t> output;
        xcb_randr_get_output_property_cookie_t edid{};
        xcb_randr_get_output_info_cookie_t info{};
    };
    std::vector<Pending> pending;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(*monitors_reply); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        Pending next{};
        next.monitor.primary = info.primary != 0;
        next.monitor.x = info.x;
        next.monitor.y = info.y;
        next.monitor.width = info.width;
        next.monitor.height = info.height;
        next.name = xcb_get_atom_name(connection, info.name);
        // A monitor may span several outputs; the first one speaks for its EDID name and its rate.
        // One without outputs gets neither.
        if (xcb_randr_monitor_info_outputs_length(&info) > 0) {
            const xcb_randr_output_t output = xcb_randr_monitor_info_outputs(&info)[0];
            next.output = output;
            // 128 longs: a base EDID block and three extensions.
            next.edid = xcb_randr_get_output_property(connection, output, atoms.edid, XCB_ATOM_ANY, 0, 128, 0, 0);
            // The timestamp ties the query to the configuration that the resources reply
            // described.
            next.info = xcb_randr_get_output_info(connection, output, (*resources_reply)->config_timestamp);
        }
        pending.push_back(next);
    }

    // Held back until the replies of the whole batch have been read, then returned in place of the
    // list.
    std::optional<CaptureError> failure;
    std::vector<RandrMonitor> result;
    std::vector<std::optional<xcb_randr_get_crtc_info_cookie_t>> crtcs;
    for (Pending& next : pending) {
        auto name = answer<xcb_get_atom_name_reply_t>(connection, next.name, xcb_get_atom_name_reply);
        if (auto reply = required(name, "GetAtomName"); reply) {
            // The name in the reply is not terminated by a zero byte, so its length has to be
            // passed along.
            next.monitor.name.assign(xcb_get_atom_name_name(*reply),
                                     static_cast<std::size_t>(xcb_get_atom_name_name_length(*reply)));
            next.monitor.name = quorel_sys::to_utf8_lossy(next.monitor.name);
        } else {
            failure = failure.value_or(reply.error());
        }
        std::optional<xcb_randr_get_crtc_info_cookie_t> crtc;
        if (next.output) {
            // An output without EDID or CRTC (or gone meanwhile) leaves the
            // name to the monitor and the rate unknown.
            auto edid = answer<xcb_randr_get_output_property_reply_t>(connection, next.edid,
                                                                      xcb_randr_get_output_property_reply);
            if (edid.reply) {
                const auto* data = xcb_randr_get_output_property_data(edid.reply.get());
                const auto length = static_cast<std::size_t>(xcb_randr_get_output_property_data_length(edid.reply.get()));
                next.monitor.edid_name = source::edid_monitor_name(std::string_view(reinterpret_cast<const char*>(data), length));
            }
            auto info = answer<xcb_randr_get_output_info_reply_t>(connection, next.info, xcb_randr_get_output_info_reply);
            // An output that is connected to no CRTC drives no picture and so has no rate to look
            // up.
            if (info.reply && info.reply->crtc != XCB_NONE) {
                crtc = xcb_randr_get_crtc_info(connection, info.reply->crtc, (*resources_reply)->config_timestamp);
            }
        }
        // Pushed even when empty, since read_refresh_rates pairs crtcs with result by index.
        crtcs.push_back(crtc);
        result.push_back(std::move(next.monitor));
    }
    // Runs before the failure is returned, because the CRTC requests are already out and their
    // replies have to be taken.
    read_refresh_rates(connection, *resources_reply, crtcs, result);
    if (failure) {
        return std::unexpected(*failure);
    }
    return result;
}

// Takes the window manager's client list when a manager that follows EWMH is running, and the
// root's direct children otherwise. The ids are candidates: a window may go away before it is
// described.
std::expected<std::vector<xcb_window_t>, CaptureError> top_level_windows(xcb_connection_t* connection,
                                                                         xcb_window_t root, const Atoms& atoms) {
    const auto check_of = [&](xcb_window_t window) {
        return property_answer(connection, xcb_get_property(connection, 0, window, atoms.supporting_wm_check,
                                                            XCB_ATOM_WINDOW, 0, 1));
    };
    // A window manager that runs names a window of its own on the root, and
    // that window names itself; a manager that has gone leaves a stale id.
    bool ewmh = false;
    auto root_check = check_of(root);
    if (auto checked = required(root_check, "GetProperty"); !checked) {
        return std::unexpected(checked.error());
    }
    // Without the property on the root there is no such manager, and the function goes on to the
    // window tree.
    if (auto named = values32(root_check.reply.get(), XCB_ATOM_WINDOW); !named.empty()) {
        auto own_check = check_of(named[0]);
        // An error saying that the named window has gone marks a stale id and leads to the window
        // tree; another error fails the call.
        if (!own_check.gone()) {
            if (auto checked = required(own_check, "GetProperty"); !checked) {
                return std::unexpected(checked.error());
            }
            auto self = values32(own_check.reply.get(), XCB_ATOM_WINDOW);
            // The window has to name itself as well, because the id of a manager that has gone may
            // since belong to an unrelated window.
            ewmh = !self.empty() && self[0] == named[0];
        }
    }
    if (ewmh) {
        auto clients = property_answer(connection, xcb_get_property(connection, 0, root, atoms.client_list,
                                                                    XCB_ATOM_WINDOW, 0, kLongPropertyLength));
        if (auto checked = required(clients, "GetProperty"); !checked) {
            return std::unexpected(checked.error());
        }
        // A running manager that lists no clients gives an empty result here; the tree is not
        // tried after it.
        return values32(clients.reply.get(), XCB_ATOM_WINDOW);
    }
    auto tree = answer<xcb_query_tree_reply_t>(connection, xcb_query_tree(connection, root), xcb_query_tree_reply);
    auto tree_reply = required(tree, "QueryTree");
    if (!tree_reply) {
        return std::unexpected(tree_reply.error());
    }
    const xcb_window_t* children = xcb_query_tree_children(*tree_reply);
    // Copied out, as the children lie inside the reply and that is freed on return.
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(*tree_reply));
}

namespace {

// The requests about one window that its description needs.
struct WindowCookies {
    // The member order matters: ask_about_windows fills this struct by position.
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t state, pid, type, net_name, name, extents, excluded;
};

// Sends ten requests per window and reads nothing, so 50 windows put 500 requests on the way at
// once. The cookies come back in the order of the windows.
std::vector<WindowCookies> ask_about_windows(xcb_connection_t* connection, xcb_window_t root, const Atoms& atoms,
                                             const std::vector<xcb_window_t>& windows) {
    std::vector<WindowCookies> cookies;
    cookies.reserve(windows.size());
    for (xcb_window_t window : windows) {
        // The length counts 32-bit units, so 1 is enough for a single id or number.
        const auto property = [&](xcb_atom_t atom, xcb_atom_t type, std::uint32_t length) {
            return xcb_get_property(connection, 0, window, atom, type, 0, length);
        };
        cookies.push_back(WindowCookies{
            xcb_get_window_attributes(connection, window),
            xcb_get_geometry(connection, window),
            xcb_translate_coordinates(connection, window, root, 0, 0),
            property(atoms.wm_state, XCB_ATOM_ATOM, 64),
            property(atoms.wm_pid, XCB_ATOM_CARDINAL, 1),
            property(atoms.wm_window_type, XCB_ATOM_ATOM, 64),
            property(atoms.wm_name, atoms.utf8_string, kLongPropertyLength),
            property(XCB_ATOM_WM_NAME, XCB_ATOM_ANY, kLongPropertyLength),
            property(atoms.frame_extents, XCB_ATOM_CARDINAL, 4),
            property(atoms.exclude_from_capture, XCB_ATOM_CARDINAL, 1),
        });
    }
    return cookies;
}

// Whether a window is one a user would pick: viewable and managed, not
// hidden, not this process's nor marked as the program's own, and normal or
// a dialog. `properties` are its state, pid, type, names, extents and mark.
bool is_listed(const xcb_get_window_attributes_reply_t& attributes,
               const std::array<Answer<xcb_get_property_reply_t>, 7>& properties, const Atoms& atoms,
               std::uint32_t own_pid) {
    // The bindings go by position, so the order has to match the array that describe_windows
    // builds.
    const auto& [state, pid, type, net_name, name, extents, excluded] = properties;
    // Override-redirect windows, such as menus and tooltips, bypass the window manager.
    if (attributes.map_state != XCB_MAP_STATE_VIEWABLE || attributes.override_redirect != 0) {
        return false;
    }
    // An absent state property gives an empty list, and the window passes this test.
    const auto states = values32(state.reply.get(), XCB_ATOM_ATOM);
    if (std::find(states.begin(), states.end(), atoms.wm_state_hidden) != states.end()) {
        return false;
    }
    // A window that states no process id is kept, as it cannot be told to be this process's own.
    const auto pids = values32(pid.reply.get(), XCB_ATOM_CARDINAL);
    if (!pids.empty() && pids[0] == own_pid) {
        return false;
    }
    // The program's own windows, whichever process owns them.
    if (const auto mark = values32(excluded.reply.get(), XCB_ATOM_CARDINAL); !mark.empty() && mark[0] != 0) {
        return false;
    }
    // The first type is the one the client prefers; none means normal.
    const auto types = values32(type.reply.get(), XCB_ATOM_ATOM);
    // Later types are not looked at: a window whose first type is another one is left out even
    // when it also names the normal type.
    return types.empty() || types[0] == atoms.wm_window_type_normal || types[0] == atoms.wm_window_type_dialog;
}

}  // namespace

std::expected<std::vector<NativeScreenSource::Window>, CaptureError> describe_windows(
    xcb_connection_t* connection, xcb_window_t root, const Atoms& atoms, const std::vector<xcb_window_t>& windows) {
    // Every request goes out before the first reply is read: one round trip
    // for all windows.
    const std::vector<WindowCookies> cookies = ask_about_windows(connection, root, atoms, windows);
    // Compared with _NET_WM_PID, which the client that made the window sets itself.
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    std::vector<NativeScreenSource::Window> kept;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // Cookies and windows share their index.
        const WindowCookies& c = cookies[i];
        // All replies are taken, so that none is left queued on the connection.
        auto attributes = answer<xcb_get_window_attributes_reply_t>(connection, c.attributes,
                                                                    xcb_get_window_attributes_reply);
        auto geometry = answer<xcb_get_geometry_reply_t>(connection, c.geometry, xcb_get_geometry_reply);
        auto origin = answer<xcb_translate_coordinates_reply_t>(connection, c.origin, xcb_translate_coordinates_reply);
        std::array<Answer<xcb_get_property_reply_t>, 7> properties = {
            property_answer(connection, c.state),    property_answer(connection, c.pid),
            property_answer(connection, c.type),     property_answer(connection, c.net_name),
            property_answer(connection, c.name),     property_answer(connection, c.extents),
            property_answer(connection, c.excluded)};
        // One reply saying that the window has gone is enough: it was closed after the candidates
        // were read, which is ordinary, so nothing is logged.
        const bool gone = attributes.gone() || geometry.gone() || origin.gone() ||
                          std::any_of(properties.begin(), properties.end(), [](const auto& p) { return p.gone(); });
        if (gone) {
            continue;
        }
        // A window the server answers with an error is one window fewer, not
        // a listing fewer: other clients' windows are not ours to vouch for.
        auto attributes_reply = required(attributes, "GetWindowAttributes");
        auto geometry_reply = required(geometry, "GetGeometry");
        auto origin_reply = required(origin, "TranslateCoordinates");
        std::optional<CaptureError> failure;
        // The first missing reply, in the order they were asked for, names the failure.
        if (!attributes_reply || !geometry_reply || !origin_reply) {
            failure = !attributes_reply ? attributes_reply.error()
                                        : (!geometry_reply ? geometry_reply.error() : origin_reply.error());
        }
        for (const auto& property : properties) {
            // The loop goes through each property, but an earlier failure is kept. An unset
            // property still has a reply and does not count as a failure.
            if (auto checked = required(property, "GetProperty"); !checked && !failure) {
                failure = checked.error();
            }
        }
        if (failure) {
            quorel_log::debug(source::kTarget, "Window {} is left out of the list: {}", windows[i], failure->message);
            continue;
        }
        // The replies passed the checks above, so the dereference has a value behind it.
        if (!is_listed(**attributes_reply, properties, atoms, own_pid)) {
            continue;
        }
        const auto& [state, pid, type, net_name, name, extents, excluded] = properties;
        std::string title = window_title(net_name.reply.get(), name.reply.get(), atoms);
        // Without the property this is empty, and the resize below turns it into four zeros, a
        // window with no decorations.
        auto frame = values32(extents.reply.get(), XCB_ATOM_CARDINAL);
        frame.resize(4, 0);  // left, right, top, bottom
        // Signed and 64 bits wide, so that the unsigned extents subtracted below can give a
        // negative position for a window partly off the screen.
        const std::int64_t border = (*geometry_reply)->border_width;
        NativeScreenSource::Window described;
        described.id = std::to_string(windows[i]);
        described.title = std::move(title);
        described.window = windows[i];
        // The translated point is the corner inside the window's border, so border and decorations
        // are taken off to reach the outer corner. A window of 800 x 600 at (104, 130) with no
        // border and extents 4, 4, 30, 4 is described as 808 x 634 at (100, 100).
        described.x = static_cast<std::int32_t>((*origin_reply)->dst_x - border - frame[0]);
        described.y = static_cast<std::int32_t>((*origin_reply)->dst_y - border - frame[2]);
        // The border counts on both sides, hence twice; the extents add left and right here, top
        // and bottom below.
        described.width = static_cast<std::uint32_t>((*geometry_reply)->width + 2 * border + frame[0] + frame[1]);
        described.height = static_cast<std::uint32_t>((*geometry_reply)->height + 2 * border + frame[2] + frame[3]);
        kept.push_back(std::move(described));
    }
    return kept;
}

}  // namespace x11

namespace source {

// Both kinds of source have an id field, so one visitor serves them. The reference stays valid as
// long as the value inside this source.
const std::string& NativeScreenSource::id() const {
    return std::visit([](const auto& value) -> const std::string& { return value.id; }, value_);
}

// A display gives its name and a window its title, which may be empty when the window has set
// none.
const std::string& NativeScreenSource::name() const {
    if (const auto* display = std::get_if<Display>(&value_)) {
        return display->name;
    }
    return std::get<Window>(value_).title;
}

// Returns a copy, so the result does not depend on the shared source. A null source fails the cast
// and gives the error too.
std::expected<NativeScreenSource, CaptureError> NativeScreenSource::from_source(const SharedSource& source) {
    if (const auto* screen = dynamic_cast<const NativeScreenSource*>(source.get())) {
        return *screen;
    }
    return std::unexpected(CaptureError{"Failed to downcast source to NativeScreenSource"});
}

// A list that is not empty gets exactly one primary display: the first monitor marked as such, or
// the first of the list when none is marked. With monitors A and B and no mark, A becomes primary.
std::vector<NativeScreenSource::Display> displays_from(const std::vector<RandrMonitor>& monitors) {
    const auto primary = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
    const std::size_t primary_index = primary == monitors.end() ? 0 : static_cast<std::size_t>(primary - monitors.begin());
    std::vector<NativeScreenSource::Display> displays;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const RandrMonitor& monitor = monitors[i];
        NativeScreenSource::Display display;
        display.id = monitor.name;
        display.device_name = monitor.name;
        // The EDID name is for showing; id and device_name keep the RandR name.
        display.name = monitor.edid_name.value_or(monitor.name);
        // Covers an empty name as well as one made of white space, for which the search also finds
        // nothing.
        if (display.name.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
            display.name = "Display";
        }
        display.width = monitor.width;
        display.height = monitor.height;
        display.refresh_rate = monitor.refresh_rate;
        display.x = monitor.x;
        display.y = monitor.y;
        display.is_primary = i == primary_index;
        displays.push_back(std::move(display));
    }
    return displays;
}

// Reads the base block alone. The four descriptors of 18 bytes lie end to end from byte 54, and
// the last ends at 126, so the check for 128 bytes keeps each read in range.
std::optional<std::string> edid_monitor_name(std::string_view edid) {
    constexpr std::size_t kDescriptors[] = {54, 72, 90, 108};
    constexpr std::size_t kDescriptorSize = 18;
    constexpr unsigned char kMonitorName = 0xFC;
    if (edid.size() < 128) {
        return std::nullopt;
    }
    for (std::size_t offset : kDescriptors) {
        // The first descriptor that holds a name decides; those after it are not read.
        const std::string_view descriptor = edid.substr(offset, kDescriptorSize);
        // A display descriptor starts with a zero pixel clock.
        if (descriptor[0] != 0 || descriptor[1] != 0 || static_cast<unsigned char>(descriptor[3]) != kMonitorName) {
            continue;
        }
        // Bytes 5 to 17 hold up to 13 characters. A shorter name ends in a line feed followed by
        // padding, so "ABC", a line feed and nine spaces give "ABC"; without a line feed all 13
        // are taken.
        std::string_view text = descriptor.substr(5);
        text = text.substr(0, text.find('\n'));
        return quorel_sys::to_utf8_lossy(text);
    }
    return std::nullopt;
}

// Opens a connection of its own. Unlike enumerate it reports a display that cannot be reached as
// an error, not as an empty list.
std::expected<std::vector<NativeScreenSource::Display>, CaptureError> list_displays() {
    auto display = item::connect();
    if (!display) {
        return std::unexpected(display.error().error);
    }
    auto atoms = x11::intern_atoms(display->connection.get());
    if (!atoms) {
        return std::unexpected(atoms.error());
    }
    auto monitors = x11::randr_monitors(display->connection.get(), display->root, *atoms);
    if (!monitors) {
        return std::unexpected(monitors.error());
    }
    return displays_from(*monitors);
}

// An X display that cannot be reached gives an empty list and a word to the watch, not an error. A
// failure after the server was reached is returned as an error.
std::expected<std::vector<SharedSource>, CaptureError> enumerate(ServerWatch& watch) {
    auto display = item::connect();
    if (!display) {
        if (display.error().unreachable) {
            watch.unreachable(display.error().error.message);
            return std::vector<SharedSource>{};
        }
        // The connection attempt failed for another reason than reach, so the watch is told the
        // display is there while the caller gets the error.
        watch.reachable();
        return std::unexpected(display.error().error);
    }
    watch.reachable();
    // Moved into a local that lasts until the return, as the queries below all use this one
    // connection.
    const x11::Connection connection = std::move(display->connection);
    const xcb_window_t root = display->root;
    auto atoms = x11::intern_atoms(connection.get());
    if (!atoms) {
        return std::unexpected(atoms.error());
    }
    auto monitors = x11::randr_monitors(connection.get(), root, *atoms);
    if (!monitors) {
        return std::unexpected(monitors.error());
    }
    // Ids read here may be stale by the next call, which drops windows that have gone.
    auto candidates = x11::top_level_windows(connection.get(), root, *atoms);
    if (!candidates) {
        return std::unexpected(candidates.error());
    }
    auto windows = x11::describe_windows(connection.get(), root, *atoms, *candidates);
    if (!windows) {
        return std::unexpected(windows.error());
    }
    // Displays come first, in the monitors' order, then windows in the order of the candidates.
    std::vector<SharedSource> sources;
    for (auto& display : displays_from(*monitors)) {
        sources.push_back(std::make_shared<NativeScreenSource>(std::move(display)));
    }
    for (auto& window : *windows) {
        sources.push_back(std::make_shared<NativeScreenSource>(std::move(window)));
    }
    return sources;
}

std::shared_ptr<ServerWatch> new_server_watch() {
    return std::make_shared<ServerWatch>(std::string(kTarget), "No X display reachable, no displays and windows are listed",
                                         "The X display is reachable again");
}

std::expected<std::vector<SharedSource>, CaptureError> enumerate() {
    // One watch for all calls, so what one call told it is still known at the next. It is made at
    // the first call, and the language lets just one thread make it.
    static const std::shared_ptr<ServerWatch> watch = new_server_watch();
    return enumerate(*watch);
}

// A missing XFIXES extension is an answer, false, while a connection or version query that fails
// is an error, so a caller can tell "no" from "unknown".
std::expected<bool, CaptureError> is_cursor_capture_supported() {
    x11::Connection connection(xcb_connect(nullptr, nullptr));
    // xcb_connect gives back a connection object even when it fails, so the failure has to be
    // asked for, and the object is still released through its owner.
    if (xcb_connection_has_error(connection.get()) != 0) {
        return std::unexpected(CaptureError{"Failed to connect to the X display"});
    }
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection.get(), &xcb_xfixes_id);
    if (extension == nullptr || extension->present == 0) {
        return false;
    }
    xcb_generic_error_t* error = nullptr;
    x11::Owned<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(connection.get(), xcb_xfixes_query_version(connection.get(), 4, 0), &error));
    // Owned before the reply is checked, so that the error is freed on the early return as well.
    x11::Owned<xcb_generic_error_t> owned_error(error);
    if (!version) {
        return std::unexpected(CaptureError{"XFixesQueryVersion failed"});
    }
    // The server answers with a version no higher than the 4.0 asked for, so a newer one also
    // passes, and one at 3.0 gives false.
    return version->major_version >= 4;
}

}  // namespace source

}  // namespace quorel_capture::linux::capture::screen
