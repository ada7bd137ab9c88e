/*
 * Opens a capture item for a monitor or a window, keeps it in step with X events, and copies its
 * pixels through a System V segment when the server does not draw into the pool. Set-up fixes the
 * frame size for the item's life, while rect_ goes on following the real position and size. Events
 * change that rectangle, the pause flag, the end reason and the window's named pixmap, and both
 * the grab and the direct drawing compare namings_ to notice a pixmap replaced under them.
 * Everything runs over the one connection the item owns, so the server handles its requests in the
 * order they are sent.
 */
#include "screen_grabber.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>
#include <variant>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>

#include "quorel_capture/screen_session.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/try.hpp"

// The item's set-up, its events and the grab into the session's own segment.

namespace quorel_capture::linux::capture::screen::session {

using quorel_sample::VideoSampleFormat;
using quorel_sys::os_error_text;
using sample::Placement;
using source::NativeScreenSource;

// Each release depends on its own field, so this also cleans up an item whose set-up stopped
// halfway.
Item::~Item() {
    xcb_connection_t* c = display_.connection.get();
    if (pixmap_ != XCB_NONE) {
        xcb_free_pixmap(c, pixmap_);
    }
    if (attached_) {
        xcb_shm_detach(c, segment_);
    }
    for (const auto& [buffer, target] : buffers_) {
        xcb_render_free_picture(c, target.picture);
        xcb_free_pixmap(c, target.pixmap);
        xcb_shm_detach(c, target.segment);
    }
    if (source_ != XCB_NONE) {
        xcb_render_free_picture(c, source_);
    }
    // The requests above are only queued; the flush hands them to the server.
    xcb_flush(c);
    // Tested apart from attached_, since the memory is already mapped here when the server refuses
    // the segment.
    if (memory_ != nullptr) {
        ::shmdt(memory_);
    }
}

// On failure the half-built item is destroyed on the way out, and its destructor releases whatever
// set_up() had made by then.
std::expected<std::unique_ptr<Item>, CaptureError> Item::open(const NativeScreenSource& source) {
    auto display = item::connect();
    if (!display) {
        return std::unexpected(display.error().error);
    }
    std::unique_ptr<Item> opened(new Item(std::move(*display)));
    TRY(opened->set_up(source));
    return opened;
}

bool Item::cursor_supported() {
    xcb_connection_t* c = connection();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (extension == nullptr || extension->present == 0) {
        return false;
    }
    // XFixes expects a client to negotiate a version before its other requests, so this query is
    // also the handshake that has to precede a capture with the cursor.
    x11::Owned<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    return version && version->major_version >= 4;
}

// Reads what has arrived without blocking, from the socket as well as the queue.
void Item::take_events() {
    xcb_connection_t* c = connection();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
        take_event(x11::Owned<xcb_generic_event_t>(raw));
    }
    // Checked after the queue is empty, so a window's closing that arrived before the connection
    // broke stays the reported reason.
    if (xcb_connection_has_error(c) != 0) {
        end(CaptureError{"The connection to the X display was lost"});
    }
}

void Item::take_event(x11::Owned<xcb_generic_event_t> event) {
    xcb_connection_t* c = connection();
    // The top bit only tells that another client sent the event; without the mask such events
    // would match no case.
    const std::uint8_t type = event->response_type & 0x7F;
    if (window_ != XCB_NONE) {
        // RandR events go past the exclusion to the monitor check below. Their numbers are offsets
        // from a base the server assigns, hence the sums in place of constants.
        take_window_event(type, *event);
    } else if (exclusion_ && type != randr_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY &&
               type != randr_base_ + XCB_RANDR_NOTIFY) {
        exclusion_->take_event(*event);
    } else if (type == randr_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randr_base_ + XCB_RANDR_NOTIFY) {
        // The frames keep the size of the start, which a grab of
        // the monitor's new size cannot fill (and a grab of the old
        // size is refused past the screen's edge).
        auto rect = item::monitor_rect(c, display_.root, monitor_);
        if (!rect || rect->width != width_ || rect->height != height_) {
            end(CaptureError{"display configuration changed"});
        } else {
            // A monitor that only moved goes on being captured: when it shifts from x 0 to x 1920,
            // the next frame reads from 1920.
            rect_.x = rect->x;
            rect_.y = rect->y;
        }
    }
}

std::pair<std::uint32_t, std::uint32_t> Item::shown_size() const {
    if (window_ == XCB_NONE) {
        return {width_, height_};
    }
    // Frames keep their starting size, so a grown window is cut and a shrunken one covers less.
    // Started at 800 by 600 and now 1000 by 500, a window shows 800 by 500.
    return {std::min(width_, rect_.width), std::min(height_, rect_.height)};
}

// Needs the segment attached, which capture() sees to. Every grab overwrites the same memory, so
// the returned frame has to be converted before the next one, as capture() does at once.
std::optional<sample::Frame> Item::grab(bool cursor) {
    xcb_connection_t* c = connection();
    xcb_xfixes_get_cursor_image_cookie_t cursor_cookie{};
    if (cursor) {
        cursor_cookie = xcb_xfixes_get_cursor_image(c);
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    x11::Owned<xcb_shm_get_image_reply_t> image;
    // A window resized or mapped again before the server took the image
    // sent its event ahead of the reply: the image is of its old pixmap,
    // and is taken again.
    for (int taking = 0;; ++taking) {
        // Read anew on each round together with size and pixmap, because the events handled below
        // can change all three.
        const std::uint64_t named = namings_;
        std::tie(width, height) = shown_size();
        const xcb_drawable_t drawable = window_ != XCB_NONE ? pixmap_ : display_.root;
        const auto x = static_cast<std::int16_t>(window_ != XCB_NONE ? 0 : rect_.x);
        const auto y = static_cast<std::int16_t>(window_ != XCB_NONE ? 0 : rect_.y);
        // The pixels go into the segment at offset 0 and the reply only announces them, so the
        // memory must not be read before it is here. A refused request gives no reply and ends as
        // an empty result.
        image.reset(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, x, y, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
            nullptr));
        // A failed request is not repeated, and a display has no pixmap that could be replaced, so
        // both leave after one round.
        if (!image || window_ == XCB_NONE) {
            break;
        }
        while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(c)) {
            take_event(x11::Owned<xcb_generic_event_t>(raw));
        }
        if (namings_ == named) {
            break;
        }
        if (taking == kRedrawings) {
            // After kRedrawings + 1 takings the image is still of an outdated pixmap; dropping it
            // makes this tick pass without a frame.
            image.reset();
            break;
        }
    }
    x11::Owned<xcb_xfixes_get_cursor_image_reply_t> pointer;
    if (cursor) {
        pointer.reset(xcb_xfixes_get_cursor_image_reply(c, cursor_cookie, nullptr));
    }
    if (!image) {
        return std::nullopt;
    }
    auto* bytes = static_cast<std::uint8_t*>(memory_);
    const std::size_t pitch = std::size_t{width_} * 4;
    if (width < width_ || height < height_) {
        // A window that shrank: its rows landed packed at its own width;
        // spread them to the segment's pitch, last row first, and blank
        // what the window no longer covers.
        const std::size_t grabbed = std::size_t{width} * 4;
        // Going upwards protects rows not yet moved. At a starting width of 800 and a current one
        // of 600, rows go from every 2400 bytes to every 3200; moving row 1 first would fill bytes
        // 3200 to 5600 and destroy row 2, which starts at 4800.
        for (std::uint32_t row = height; row-- > 0;) {
            // A row can overlap its own new place, as row 1 does in moving from 2400 to 3200, so
            // memcpy would not do.
            std::memmove(bytes + row * pitch, bytes + row * grabbed, grabbed);
            std::memset(bytes + row * pitch + grabbed, 0, pitch - grabbed);
        }
        std::memset(bytes + height * pitch, 0, (height_ - height) * pitch);
    }
    if (pointer) {
        // Drawn after the rows are spread, since the placement describes the full pitch; drawn
        // earlier, the cursor would be moved along with the packed rows.
        draw_cursor(*pointer, bytes,
                    Placement{width_, height_, static_cast<std::uint32_t>(pitch), 0, 0, width_, height_},
                    VideoSampleFormat::BGRA);
    }
    return sample::Frame{{bytes, pitch * height_}, width_, height_, static_cast<std::uint32_t>(pitch)};
}

// The order matters: the target and its events come first, then the size, then the drawing set-up
// that reads them, and last the exclusion, which takes the formats found there.
std::expected<void, CaptureError> Item::set_up(const NativeScreenSource& source) {
    xcb_connection_t* c = connection();
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm == nullptr || shm->present == 0) {
        return std::unexpected(CaptureError{"The X display has no MIT-SHM extension"});
    }
    std::uint8_t depth = 0;
    xcb_visualid_t visual = 0;
    if (const auto* window = std::get_if<NativeScreenSource::Window>(&source.value())) {
        auto frame = item::frame_of(c, display_.root, window->window);
        if (!frame) {
            return std::unexpected(frame.error());
        }
        window_ = *frame;
        // Composite names a pixmap only for a redirected window, so this has to precede
        // name_pixmap() below.
        if (auto redirected = item::redirect(c, window_); !redirected) {
            return redirected;
        }
        // Selected before the rectangle is read, so that a resize right after the reading still
        // arrives as an event and is not lost.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        if (auto selected = item::check(c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask),
                                        "ChangeWindowAttributes");
            !selected) {
            return selected;
        }
        auto rect = item::window_rect(c, display_.root, window_);
        if (!rect) {
            return std::unexpected(rect.error());
        }
        rect_ = *rect;
        auto pixmap = item::name_pixmap(c, window_);
        if (!pixmap) {
            return std::unexpected(pixmap.error());
        }
        pixmap_ = *pixmap;
        x11::Owned<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
        // A window gone by now yields depth 0, for which the format lookup below finds nothing, so
        // set-up ends with an error.
        depth = geometry ? geometry->depth : 0;
        x11::Owned<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr));
        visual = attributes ? attributes->visual : 0;
    } else {
        const auto& monitor = std::get<NativeScreenSource::Display>(source.value());
        monitor_ = monitor.id;
        auto rect = item::monitor_rect(c, display_.root, monitor_);
        if (!rect) {
            return std::unexpected(rect.error());
        }
        rect_ = *rect;
        // The base is kept for take_event(), which compares event types against it.
        randr_base_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
        if (auto selected = item::check(c,
                                        xcb_randr_select_input_checked(c, display_.root,
                                                                       XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                                                           XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                                                                           XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE),
                                        "RRSelectInput");
            !selected) {
            return selected;
        }
        depth = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root_depth;
        visual = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root_visual;
    }
    // Buffer sizes, row pitches and the cursor blending all count four bytes per pixel, so any
    // other layout is refused at the start.
    if (!four_bytes_per_pixel(depth)) {
        return std::unexpected(
            CaptureError{"The X display's depth " + std::to_string(depth) + " has no 32-bit pixels"});
    }
    // These stay fixed from here on, while rect_ keeps changing with events; buffers are sized by
    // these two.
    width_ = rect_.width;
    height_ = rect_.height;
    if (width_ == 0 || height_ == 0) {
        return std::unexpected(CaptureError{"The capture item has no pixels"});
    }
    // Needs window_ and pixmap_ already set, since the source picture is made from them.
    set_up_drawing(visual);
    if (window_ == XCB_NONE) {
        if (direct_) {
            // The map is moved out, so the exclusion holds the only filled copy afterwards. It
            // also needs Render, hence the test of direct_.
            exclusion_ = std::make_unique<exclusion::Exclusion>(c, display_.root, std::move(visual_formats_));
        }
        if (!exclusion_ || !exclusion_->available()) {
            // An exclusion that cannot work is dropped, so that a null pointer is all the drawing
            // and event code has to test.
            exclusion_.reset();
            static std::once_flag said;
            // Once per process, however many items are opened.
            std::call_once(said, [] {
                quorel_log::warn(kTarget,
                                 "The X display lacks Composite, Render or shared pixmaps: the program's own "
                                 "windows may appear in display recordings");
            });
        }
    }
    if (direct_) {
        // The segment would lie idle while the server draws into the pool, so it is attached only
        // if a capture later asks for another format.
        return {};
    }
    return attach_segment(std::size_t{width_} * height_ * 4);
}

// Depth counts the meaningful bits and not the storage: depth 24 usually occupies 32 bits per
// pixel and passes, but a server that packs it into 24 is refused.
bool Item::four_bytes_per_pixel(std::uint8_t depth) const {
    const xcb_setup_t* setup = xcb_get_setup(connection());
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            return it.data->bits_per_pixel == 32;
        }
    }
    return false;
}

// Creates the segment, maps it here and then has the server attach it for writing. attached_ is
// set only when all of that worked.
std::expected<void, CaptureError> Item::attach_segment(std::size_t size) {
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        return std::unexpected(CaptureError::with_cause("shmget failed", os_error_text(errno)));
    }
    void* memory = ::shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        // Saved first, as the shmctl call below may overwrite errno.
        const int code = errno;
        ::shmctl(id, IPC_RMID, nullptr);
        return std::unexpected(CaptureError::with_cause("shmat failed", os_error_text(code)));
    }
    // Stored before the server is asked, so the destructor unmaps it even if that request fails.
    memory_ = memory;
    segment_ = xcb_generate_id(connection());
    // The check waits for the server's answer, so the segment is marked for removal only after the
    // server has tried to attach it.
    auto attached = item::check(connection(), xcb_shm_attach_checked(connection(), segment_, id, 0), "ShmAttach");
    // Marked for removal at once: it goes with the last detach, even
    // when this process dies.
    ::shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        return attached;
    }
    attached_ = true;
    return {};
}

// The first reason stays: if a window closes and the connection then breaks, the item still
// reports the closed window.
void Item::end(CaptureError error) {
    if (!ended_) {
        ended_ = std::move(error);
    }
}

void Item::take_window_event(std::uint8_t type, const xcb_generic_event_t& event) {
    switch (type) {
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window == window_) {
                end(CaptureError{"The captured window was closed"});
            }
            break;
        case XCB_UNMAP_NOTIFY:
            // Minimised, or on another workspace: it may come back.
            paused_ = paused_ || reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window == window_;
            break;
        case XCB_CONFIGURE_NOTIFY: {
            const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            if (configure.window != window_) {
                break;
            }
            // A mere move keeps the window's pixmap, so only the position used for the cursor
            // changes and no frame has to be redone.
            rect_.x = configure.x;
            rect_.y = configure.y;
            // The named pixmap includes the border on both sides: a window 800 wide with a border
            // of 2 gives 804.
            const std::uint32_t width = configure.width + 2u * configure.border_width;
            const std::uint32_t height = configure.height + 2u * configure.border_width;
            if (width != rect_.width || height != rect_.height) {
                rect_.width = width;
                rect_.height = height;
                // Composite gives a resized window a new pixmap, and the old name would go on
                // showing the old contents.
                rename_pixmap();
            }
            break;
        }
        case XCB_MAP_NOTIFY:
            if (reinterpret_cast<const xcb_map_notify_event_t&>(event).window == window_) {
                paused_ = false;
                // Mapping also brings a new pixmap, even at the same size, so the name is renewed
                // here without comparing sizes.
                rename_pixmap();
            }
            break;
        default: break;
    }
}

// Swaps the pixmap's name for one of the window's current contents and rebuilds what was made from
// it.
void Item::rename_pixmap() {
    // Counted before the outcome is known, so a drawing or grab under way is judged outdated even
    // if the new naming fails.
    ++namings_;
    if (pixmap_ != XCB_NONE) {
        xcb_free_pixmap(connection(), pixmap_);
        // If naming fails, this stays XCB_NONE and captures yield no frame until a later map or
        // resize names a pixmap again.
        pixmap_ = XCB_NONE;
    }
    auto pixmap = item::name_pixmap(connection(), window_);
    if (pixmap) {
        pixmap_ = *pixmap;
    }
    if (direct_) {
        // The source picture still refers to the old pixmap, so it is made again; with no pixmap
        // it is only dropped.
        make_source();
    }
}

}  // namespace quorel_capture::linux::capture::screen::session
