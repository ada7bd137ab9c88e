#include "screen_exclusion.hpp"

#include <xcb/composite.h>

#include <algorithm>

#include "quorel_capture/screen_source.hpp"

namespace quorel_capture::linux::capture::screen::exclusion {
namespace {

template <class Reply>
using Owned = x11::Owned<Reply>;

// The part of `a` inside `b`; empty when they do not meet.
item::Rect intersect(const item::Rect& a, const item::Rect& b) {
    const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
    const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
    if (right <= left || bottom <= top) {
        return {};
    }
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::uint32_t>(right - left),
            static_cast<std::uint32_t>(bottom - top)};
}

bool has_mark(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return false;
    }
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())) != 0;
}

// A top-level window of the screen as the exclusion reads it: marked when
// it or a client in its frame carries the mark.
struct SeenWindow {
    xcb_window_t window = XCB_NONE;
    item::Rect rect;
    bool marked = false;
    xcb_visualid_t visual = 0;
    bool viewable = false;
    // Asked for after every top-level reply.
    std::vector<xcb_get_property_cookie_t> client_marks;
};

// The input-output top-level windows under `root`, bottom to top, each
// watched for its mark's changes, as are the clients in their frames.
std::vector<SeenWindow> seen_windows(xcb_connection_t* c, xcb_window_t root, xcb_atom_t mark) {
    Owned<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) {
        return {};
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t mark;
        xcb_query_tree_cookie_t tree;
    };
    std::vector<Asked> asked;
    asked.reserve(static_cast<std::size_t>(count));
    // A mark set or removed later is seen too: on the top-level windows and,
    // under a reparenting window manager, on the clients in their frames.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    for (int i = 0; i < count; ++i) {
        xcb_change_window_attributes(c, children[i], XCB_CW_EVENT_MASK, &mask);
        asked.push_back({xcb_get_window_attributes(c, children[i]), xcb_get_geometry(c, children[i]),
                         xcb_get_property(c, 0, children[i], mark, XCB_ATOM_CARDINAL, 0, 1),
                         xcb_query_tree(c, children[i])});
    }
    std::vector<SeenWindow> seen;
    for (int i = 0; i < count; ++i) {
        const Asked& a = asked[static_cast<std::size_t>(i)];
        Owned<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, a.attributes, nullptr));
        Owned<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, a.geometry, nullptr));
        const bool marked = has_mark(c, a.mark);
        Owned<xcb_query_tree_reply_t> inner(xcb_query_tree_reply(c, a.tree, nullptr));
        if (!attributes || !geometry || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            continue;
        }
        SeenWindow next;
        next.window = children[i];
        next.rect = {geometry->x, geometry->y, geometry->width + 2u * geometry->border_width,
                     geometry->height + 2u * geometry->border_width};
        next.marked = marked;
        next.visual = attributes->visual;
        next.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (inner) {
            const xcb_window_t* clients = xcb_query_tree_children(inner.get());
            for (int k = 0; k < xcb_query_tree_children_length(inner.get()); ++k) {
                xcb_change_window_attributes(c, clients[k], XCB_CW_EVENT_MASK, &mask);
                next.client_marks.push_back(xcb_get_property(c, 0, clients[k], mark, XCB_ATOM_CARDINAL, 0, 1));
            }
        }
        seen.push_back(std::move(next));
    }
    for (SeenWindow& s : seen) {
        for (const auto cookie : s.client_marks) {
            s.marked = has_mark(c, cookie) || s.marked;
        }
    }
    return seen;
}

}  // namespace

Exclusion::Exclusion(xcb_connection_t* connection, xcb_window_t root, std::map<xcb_visualid_t, VisualFormat> formats)
    : connection_(connection), root_(root), formats_(std::move(formats)) {
    xcb_connection_t* c = connection_;
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
    if (composite == nullptr || composite->present == 0) {
        return;
    }
    Owned<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
    if (!version || (version->major_version == 0 && version->minor_version < 2)) {
        return;
    }
    const std::string_view name = source::kExcludeFromCaptureProperty;
    Owned<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!atom) {
        return;
    }
    mark_ = atom->atom;
    // Maps, unmaps, moves, restacks of the top-level windows; the root's
    // other events (RandR's) are selected apart.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    available_ = item::check(c, xcb_change_window_attributes_checked(c, root_, XCB_CW_EVENT_MASK, &mask),
                             "ChangeWindowAttributes")
                     .has_value();
}

Exclusion::~Exclusion() { release(); }

void Exclusion::release() {
    for (const TopLevel& window : windows_) {
        if (window.picture != XCB_NONE) {
            xcb_render_free_picture(connection_, window.picture);
        }
        if (window.pixmap != XCB_NONE) {
            xcb_free_pixmap(connection_, window.pixmap);
        }
    }
    windows_.clear();
}

void Exclusion::take_event(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7F) {
        // A new window's mark is read (and its changes followed) before it
        // first maps, so that the windows below it have pixmaps by then.
        case XCB_CREATE_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY:
        case XCB_CONFIGURE_NOTIFY:
        case XCB_DESTROY_NOTIFY:
        case XCB_REPARENT_NOTIFY:
        case XCB_CIRCULATE_NOTIFY:
        case XCB_GRAVITY_NOTIFY:
            stale_ = true;
            break;
        case XCB_PROPERTY_NOTIFY:
            stale_ = stale_ || reinterpret_cast<const xcb_property_notify_event_t&>(event).atom == mark_;
            break;
        default:
            break;
    }
}

void Exclusion::read_windows() {
    stale_ = false;
    release();
    xcb_connection_t* c = connection_;
    std::vector<SeenWindow> seen = seen_windows(c, root_, mark_);
    const bool any = std::ranges::any_of(seen, [](const SeenWindow& s) { return s.marked; });
    // Redirected as soon as a window is marked, mapped or not: redirected
    // only once a marked window shows, the windows below it would start
    // from a copy of the screen, the marked window in it.
    if (!any) {
        return;
    }
    if (!redirected_) {
        // Automatic redirection changes nothing on screen; where a
        // compositing manager redirected the windows already, it adds
        // nothing.
        redirected_ = item::check(c, xcb_composite_redirect_subwindows_checked(c, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                                  "CompositeRedirectSubwindows")
                          .has_value();
        if (!redirected_) {
            return;
        }
    }
    std::erase_if(seen, [](const SeenWindow& s) { return !s.viewable; });
    if (std::ranges::none_of(seen, [](const SeenWindow& s) { return s.marked; })) {
        return;
    }
    for (const SeenWindow& s : seen) {
        TopLevel window{.window = s.window, .rect = s.rect, .marked = s.marked};
        const auto format = formats_.find(s.visual);
        if (!window.marked && format != formats_.end()) {
            // Unchecked: a window gone meanwhile leaves a hole, and the next
            // frame reads the windows again after its event.
            window.pixmap = xcb_generate_id(c);
            xcb_composite_name_window_pixmap(c, window.window, window.pixmap);
            window.picture = xcb_generate_id(c);
            xcb_render_create_picture(c, window.picture, window.pixmap, format->second.format, 0, nullptr);
            window.alpha = format->second.alpha;
        }
        windows_.push_back(window);
    }
}

void Exclusion::redraw(xcb_render_picture_t target, std::int64_t origin_x, std::int64_t origin_y,
                       std::uint32_t columns, std::uint32_t rows) {
    if (!available_) {
        return;
    }
    const bool read = stale_;
    if (read) {
        read_windows();
    }
    const item::Rect box{static_cast<std::int32_t>(origin_x), static_cast<std::int32_t>(origin_y), columns, rows};
    xcb_connection_t* c = connection_;
    for (const TopLevel& marked : windows_) {
        if (!marked.marked) {
            continue;
        }
        const item::Rect covered = intersect(marked.rect, box);
        if (covered.width == 0) {
            continue;
        }
        const xcb_rectangle_t black{static_cast<std::int16_t>(covered.x - origin_x),
                                    static_cast<std::int16_t>(covered.y - origin_y),
                                    static_cast<std::uint16_t>(covered.width), static_cast<std::uint16_t>(covered.height)};
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, target, {0, 0, 0, 0xFFFF}, 1, &black);
        for (const TopLevel& window : windows_) {
            if (window.picture == XCB_NONE) {
                continue;
            }
            const item::Rect part = intersect(window.rect, covered);
            if (part.width == 0) {
                continue;
            }
            xcb_render_composite(c, window.alpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, window.picture,
                                 XCB_NONE, target, static_cast<std::int16_t>(part.x - window.rect.x),
                                 static_cast<std::int16_t>(part.y - window.rect.y), 0, 0,
                                 static_cast<std::int16_t>(part.x - origin_x), static_cast<std::int16_t>(part.y - origin_y),
                                 static_cast<std::uint16_t>(part.width), static_cast<std::uint16_t>(part.height));
        }
    }
    // The frame's caller waits for its composite from the root, and XCB
    // answers that wait without asking the server once a later request's
    // reply has come: reading the windows brings such replies, so the
    // drawing above would be read back before the server did it (a
    // capture's first frame showed the marked window). A round trip after
    // it, on such a frame only, has it done first.
    if (read) {
        x11::Owned<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
}

}  // namespace quorel_capture::linux::capture::screen::exclusion
