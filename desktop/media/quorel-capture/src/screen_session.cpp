#include "quorel_capture/screen_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "quorel_async/owner.hpp"
#include "quorel_capture/screen_sample.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_time/time.hpp"
#include "screen_exclusion.hpp"
#include "screen_item.hpp"
#include "portal_session.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/try.hpp"
#include "screen_mailbox.hpp"

namespace quorel_capture::linux::capture::screen {

using quorel_sample::VideoSampleFormat;
using sample::Placement;
using sample::ScreenSample;
using source::NativeScreenSource;

namespace session {

namespace {

// The session's thread id, or nothing when its set-up failed; the manager
// waits for one or the other.
struct ThreadIdChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint32_t> id;
    bool dropped = false;

    std::optional<std::uint32_t> receive() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return id || dropped; });
        return id;
    }
};

class ThreadIdSender {
public:
    explicit ThreadIdSender(std::shared_ptr<ThreadIdChannel> channel) : channel_(std::move(channel)) {}
    ThreadIdSender(const ThreadIdSender&) = delete;
    ThreadIdSender& operator=(const ThreadIdSender&) = delete;
    ~ThreadIdSender() { drop(); }

    void send(std::uint32_t id) {
        std::lock_guard lock(channel_->mutex);
        channel_->id = id;
        channel_->changed.notify_all();
    }
    void drop() {
        if (!channel_) {
            return;
        }
        std::lock_guard lock(channel_->mutex);
        channel_->dropped = true;
        channel_->changed.notify_all();
    }

private:
    std::shared_ptr<ThreadIdChannel> channel_;
};

using quorel_sys::os_error_text;

// Buffers of the session's pool made before a frame needs them, held until
// the X server has written all their rows. A buffer's first draw makes its
// pages in the server, 35-110 ms for a 4K frame, which the frame's tick and
// the ones after it would otherwise pay; the server does it a band of rows
// at a time instead, between the ticks' draws.
class Reserve {
public:
    explicit Reserve(quorel_shared_pool::ProducerPool pool) : pool_(std::move(pool)) {}

    const quorel_shared_pool::ProducerPool& pool() const { return pool_; }

    // A buffer of `size` bytes for a frame: one the pool hands out again,
    // else the held buffer the server has written most of, else a new one.
    std::expected<quorel_shared_pool::SharedBuffer, CaptureError> take(std::uint64_t size) {
        auto free = pool_.allocate_free(size);
        if (!free) {
            return std::unexpected(CaptureError{free.error().message});
        }
        if (*free) {
            return std::move(**free);
        }
        if (!held_.empty() && held_.front().buffer.buffer_ref().size == size) {
            quorel_shared_pool::SharedBuffer buffer = std::move(held_.front().buffer);
            held_.pop_front();
            return buffer;
        }
        auto made = pool_.allocate(size);
        if (!made) {
            return std::unexpected(CaptureError{made.error().message});
        }
        return std::move(*made);
    }

    // Makes `count` new buffers of `size` bytes and holds them.
    std::expected<void, CaptureError> hold_new(std::uint64_t size, std::size_t count) {
        // Held while the others are made: the pool hands none of them out again.
        for (std::size_t i = 0; i < count; ++i) {
            auto made = pool_.allocate(size);
            if (!made) {
                return std::unexpected(CaptureError{made.error().message});
            }
            held_.push_back(Held{std::move(*made), 0});
        }
        return {};
    }

    struct Held {
        quorel_shared_pool::SharedBuffer buffer;
        // Rows the server was asked to write, from the first on.
        std::uint32_t rows_written = 0;
    };
    // The buffer the server writes next, or none when all were let go.
    Held* next() { return held_.empty() ? nullptr : &held_.front(); }
    // Gives the next buffer back to the pool, which hands it out at once.
    void release_next() { held_.pop_front(); }

private:
    quorel_shared_pool::ProducerPool pool_;
    std::deque<Held> held_;
};

// The grabbing side of a session: its X connection and the item. A server
// that takes shared memory by descriptor and makes pixmaps of it draws every
// frame straight into a buffer of the capture's pool, opaque and in the
// sample's format (a Render composite into a pixmap over the buffer's
// segment, which is attached once and kept for the session), so the frame's
// pixels never pass through this process. Another server grabs into one
// MIT-SHM segment of the session's own (the item's size at set-up), which is
// then copied into the pool.
class Item {
public:
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    ~Item() {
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
        xcb_flush(c);
        if (memory_ != nullptr) {
            ::shmdt(memory_);
        }
    }

    static std::expected<std::unique_ptr<Item>, CaptureError> open(const NativeScreenSource& source) {
        auto display = item::connect();
        if (!display) {
            return std::unexpected(display.error().error);
        }
        std::unique_ptr<Item> opened(new Item(std::move(*display)));
        TRY(opened->set_up(source));
        return opened;
    }

    xcb_connection_t* connection() const { return display_.connection.get(); }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Why the item can be captured no more, once it cannot.
    const std::optional<CaptureError>& ended() const { return ended_; }
    // An unmapped window has no pixels to show until it is mapped again.
    bool paused() const { return paused_; }
    // Whether the last tick went without a frame because the windows kept
    // changing while it was drawn (not the server's refusal).
    bool take_unsettled() { return std::exchange(unsettled_, false); }

    // XFixes 4, on this session's connection.
    bool cursor_supported() {
        xcb_connection_t* c = connection();
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (extension == nullptr || extension->present == 0) {
            return false;
        }
        x11::Owned<xcb_xfixes_query_version_reply_t> version(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        return version && version->major_version >= 4;
    }

    // Takes the events the server sent: a destroyed window, or a monitor gone
    // or of another size, ends the item; an unmapped window pauses it, and a
    // resized or remapped window gets its new pixmap named.
    void take_events() {
        xcb_connection_t* c = connection();
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            take_event(x11::Owned<xcb_generic_event_t>(raw));
        }
        if (xcb_connection_has_error(c) != 0) {
            end(CaptureError{"The connection to the X display was lost"});
        }
    }

    // One frame as a sample of the reserve's pool, with the cursor drawn over it when
    // asked; nothing when the server refuses the grab (the tick is skipped).
    std::expected<std::optional<std::shared_ptr<const ScreenSample>>, CaptureError> capture(
        bool cursor, VideoSampleFormat format, Reserve& reserve, const std::optional<ScreenCaptureRegion>& region,
        quorel_time::Time time) {
        if (!draws_into_pool(format)) {
            if (!attached_) {
                TRY(attach_segment(std::size_t{width_} * height_ * 4));
            }
            auto frame = grab(cursor);
            if (!frame) {
                return std::nullopt;
            }
            auto made = sample::from_frame(*frame, time, format, reserve.pool(), region);
            if (!made) {
                return std::unexpected(made.error());
            }
            return std::move(*made);
        }
        auto placement = place(region);
        if (!placement) {
            return std::unexpected(placement.error());
        }
        auto buffer = reserve.take(placement->size());
        if (!buffer) {
            return std::unexpected(buffer.error());
        }
        auto target = attached(*buffer, *placement, format == VideoSampleFormat::RGBA ? rgba_ : bgra_);
        if (!target) {
            return std::unexpected(target.error());
        }
        xcb_connection_t* c = connection();
        xcb_xfixes_get_cursor_image_cookie_t cursor_cookie{};
        if (cursor) {
            cursor_cookie = xcb_xfixes_get_cursor_image(c);
        }
        const auto rect = [](std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
            return xcb_rectangle_t{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                   static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
        };
        const auto fill = [&](xcb_render_color_t colour, std::initializer_list<xcb_rectangle_t> rects) {
            std::vector<xcb_rectangle_t> drawn;
            for (const xcb_rectangle_t& r : rects) {
                if (r.width > 0 && r.height > 0) {
                    drawn.push_back(r);
                }
            }
            if (!drawn.empty()) {
                xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, target->picture, colour,
                                           static_cast<std::uint32_t>(drawn.size()), drawn.data());
            }
        };
        bool drawn = true;
        for (int drawing = 0;; ++drawing) {
            if (source_ == XCB_NONE) {
                drawn = false;
                break;
            }
            const std::uint64_t named = namings_;
            // What of the placement's box the item shows now; the rest of the
            // box is opaque black, what lies outside it 0.
            const auto [shown_width, shown_height] = shown_size();
            const auto shown = [](std::uint32_t from, std::uint32_t count, std::uint32_t end) {
                return from < end ? std::min(count, end - from) : 0u;
            };
            const std::uint32_t columns = shown(placement->left, placement->columns, shown_width);
            const std::uint32_t rows = shown(placement->top, placement->rows, shown_height);
            fill({0, 0, 0, 0}, {rect(placement->columns, 0, placement->width - placement->columns, placement->height),
                                rect(0, placement->rows, placement->columns, placement->height - placement->rows)});
            // A source with alpha goes over black, which leaves its colours as
            // they are and makes it opaque.
            if (source_alpha_) {
                fill({0, 0, 0, 0xFFFF}, {rect(0, 0, placement->columns, placement->rows)});
            } else {
                fill({0, 0, 0, 0xFFFF}, {rect(columns, 0, placement->columns - columns, placement->rows),
                                         rect(0, rows, columns, placement->rows - rows)});
            }
            std::optional<xcb_void_cookie_t> composed;
            if (columns > 0 && rows > 0) {
                const std::int64_t x = (window_ != XCB_NONE ? 0 : rect_.x) + std::int64_t{placement->left};
                const std::int64_t y = (window_ != XCB_NONE ? 0 : rect_.y) + std::int64_t{placement->top};
                composed = xcb_render_composite_checked(
                    c, source_alpha_ ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, source_, XCB_NONE,
                    target->picture, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0, 0, 0, 0,
                    static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
                if (exclusion_) {
                    exclusion_->redraw(target->picture, x, y, columns, rows);
                }
            }
            // The answer to a later request: the server has drawn the frame.
            if (composed) {
                x11::Owned<xcb_generic_error_t> error(xcb_request_check(c, *composed));
                drawn = !error;
            } else {
                x11::Owned<xcb_get_input_focus_reply_t> focus(
                    xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            }
            if (!drawn) {
                break;
            }
            // A window mapped, moved or marked before the server drew the
            // frame sent its event ahead of that answer: the frame would show
            // what the exclusion did not know yet, so it is drawn again with
            // the windows read anew before it is handed on. So is a captured
            // window resized or mapped again before the draw: it was drawn
            // from its old pixmap, at its old size, which a frame timed after
            // the change must not show.
            while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(c)) {
                take_event(x11::Owned<xcb_generic_event_t>(raw));
            }
            if (namings_ == named && !(exclusion_ && exclusion_->stale())) {
                break;
            }
            if (drawing == kRedrawings) {
                // Windows that change all the time: the tick goes without
                // a frame rather than with one that may show a marked window,
                // or a captured one as it no longer is.
                unsettled_ = true;
                drawn = false;
                break;
            }
        }
        x11::Owned<xcb_xfixes_get_cursor_image_reply_t> pointer;
        if (cursor) {
            pointer.reset(xcb_xfixes_get_cursor_image_reply(c, cursor_cookie, nullptr));
        }
        if (!drawn) {
            return std::nullopt;
        }
        if (pointer) {
            draw_cursor(*pointer, reinterpret_cast<std::uint8_t*>(buffer->bytes().data()), *placement, format);
        }
        return std::make_shared<const ScreenSample>(std::move(*buffer), time, placement->width, placement->height,
                                                    placement->bytes_per_row, format);
    }

    // Whether the server draws frames of `format` straight into pool buffers.
    bool draws_into_pool(VideoSampleFormat format) const {
        return direct_ && (format == VideoSampleFormat::RGBA ? rgba_ : bgra_) != 0;
    }

    // Where every frame lies in its buffer.
    std::expected<Placement, CaptureError> place(const std::optional<ScreenCaptureRegion>& region) const {
        return sample::place(width_, height_, width_ * 4, region);
    }

    // Has the server write `rows` rows of `buffer`, from `first` on, as a
    // frame of `placement` in `format` (which a frame draws into) would lie;
    // with `wait`, returns once it has. Its frames overwrite what it wrote.
    std::expected<void, CaptureError> prepare(const quorel_shared_pool::SharedBuffer& buffer,
                                              const Placement& placement, VideoSampleFormat format,
                                              std::uint32_t first, std::uint32_t rows, bool wait) {
        auto target = attached(buffer, placement, format == VideoSampleFormat::RGBA ? rgba_ : bgra_);
        if (!target) {
            return std::unexpected(target.error());
        }
        xcb_connection_t* c = connection();
        const xcb_rectangle_t band{0, static_cast<std::int16_t>(first), static_cast<std::uint16_t>(placement.width),
                                   static_cast<std::uint16_t>(rows)};
        const xcb_render_color_t clear{0, 0, 0, 0};
        if (wait) {
            return item::check(
                c, xcb_render_fill_rectangles_checked(c, XCB_RENDER_PICT_OP_SRC, target->picture, clear, 1, &band),
                "RenderFillRectangles");
        }
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, target->picture, clear, 1, &band);
        xcb_flush(c);
        return {};
    }

private:
    // Where a pool buffer's data starts in its segment, after the version.
    static constexpr std::uint32_t kDataOffset = 4;
    // How often a frame is drawn again for windows that changed meanwhile.
    static constexpr int kRedrawings = 8;

    void take_event(x11::Owned<xcb_generic_event_t> event) {
        xcb_connection_t* c = connection();
        const std::uint8_t type = event->response_type & 0x7F;
        if (window_ != XCB_NONE) {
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
                rect_.x = rect->x;
                rect_.y = rect->y;
            }
        }
    }

    // The part of the frame the item fills now: a window may have shrunk
    // since the set-up.
    std::pair<std::uint32_t, std::uint32_t> shown_size() const {
        if (window_ == XCB_NONE) {
            return {width_, height_};
        }
        return {std::min(width_, rect_.width), std::min(height_, rect_.height)};
    }

    // One grab into the session's own segment, with the cursor drawn over
    // it when asked; nothing when the server refuses it.
    std::optional<sample::Frame> grab(bool cursor) {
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
            const std::uint64_t named = namings_;
            std::tie(width, height) = shown_size();
            const xcb_drawable_t drawable = window_ != XCB_NONE ? pixmap_ : display_.root;
            const auto x = static_cast<std::int16_t>(window_ != XCB_NONE ? 0 : rect_.x);
            const auto y = static_cast<std::int16_t>(window_ != XCB_NONE ? 0 : rect_.y);
            image.reset(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, drawable, x, y, static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                nullptr));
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
            for (std::uint32_t row = height; row-- > 0;) {
                std::memmove(bytes + row * pitch, bytes + row * grabbed, grabbed);
                std::memset(bytes + row * pitch + grabbed, 0, pitch - grabbed);
            }
            std::memset(bytes + height * pitch, 0, (height_ - height) * pitch);
        }
        if (pointer) {
            draw_cursor(*pointer, bytes, Placement{width_, height_, static_cast<std::uint32_t>(pitch), 0, 0, width_, height_},
                        VideoSampleFormat::BGRA);
        }
        return sample::Frame{{bytes, pitch * height_}, width_, height_, static_cast<std::uint32_t>(pitch)};
    }

    // What the server draws a pool buffer through: its segment, a pixmap of
    // the placement's size over the buffer's data and a picture of `format`
    // on it; made at the buffer's first hand-out to this session.
    struct Target {
        xcb_shm_seg_t segment = 0;
        xcb_pixmap_t pixmap = XCB_NONE;
        xcb_render_picture_t picture = XCB_NONE;
    };

    std::expected<Target, CaptureError> attached(const quorel_shared_pool::SharedBuffer& buffer,
                                                 const Placement& placement, xcb_render_pictformat_t format) {
        const auto key = std::pair(buffer.buffer_ref().size, buffer.buffer_ref().index);
        if (const auto found = buffers_.find(key); found != buffers_.end()) {
            return found->second;
        }
        // The request takes the descriptor it sends; the buffer keeps its own.
        const int fd = ::fcntl(buffer.memory().descriptor(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return std::unexpected(
                CaptureError::with_cause("Failed to share a frame buffer with the X server", os_error_text(errno)));
        }
        xcb_connection_t* c = connection();
        Target target{xcb_generate_id(c), xcb_generate_id(c), xcb_generate_id(c)};
        auto made = item::check(c, xcb_shm_attach_fd_checked(c, target.segment, fd, 0), "ShmAttachFd");
        if (made) {
            made = item::check(c,
                               xcb_shm_create_pixmap_checked(c, target.pixmap, display_.root,
                                                             static_cast<std::uint16_t>(placement.width),
                                                             static_cast<std::uint16_t>(placement.height), 32,
                                                             target.segment, kDataOffset),
                               "ShmCreatePixmap");
            if (!made) {
                xcb_shm_detach(c, target.segment);
            }
        }
        if (made) {
            made = item::check(c, xcb_render_create_picture_checked(c, target.picture, target.pixmap, format, 0, nullptr),
                               "RenderCreatePicture");
            if (!made) {
                xcb_free_pixmap(c, target.pixmap);
                xcb_shm_detach(c, target.segment);
            }
        }
        if (!made) {
            return std::unexpected(made.error());
        }
        buffers_.emplace(key, target);
        return target;
    }

    // Whether the server can draw into pool buffers: MIT-SHM 1.2 with
    // shared pixmaps, Render with the 32-bit formats of the samples and one
    // for `visual`, the item's.
    void set_up_drawing(xcb_visualid_t visual) {
        xcb_connection_t* c = connection();
        const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
        x11::Owned<xcb_shm_query_version_reply_t> shm(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        if (render == nullptr || render->present == 0 || !shm || shm->shared_pixmaps == 0 ||
            (shm->major_version == 1 && shm->minor_version < 2)) {
            return;
        }
        x11::Owned<xcb_render_query_pict_formats_reply_t> formats(
            xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
        if (!formats) {
            return;
        }
        std::map<xcb_render_pictformat_t, xcb_render_pictforminfo_t> by_id;
        for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem > 0;
             xcb_render_pictforminfo_next(&it)) {
            const xcb_render_pictforminfo_t& info = *it.data;
            by_id.emplace(info.id, info);
            const xcb_render_directformat_t& d = info.direct;
            if (info.type != XCB_RENDER_PICT_TYPE_DIRECT || info.depth != 32 || d.alpha_mask != 0xFF ||
                d.alpha_shift != 24 || d.red_mask != 0xFF || d.green_mask != 0xFF || d.blue_mask != 0xFF ||
                d.green_shift != 8) {
                continue;
            }
            if (d.red_shift == 16 && d.blue_shift == 0) {
                bgra_ = info.id;
            } else if (d.red_shift == 0 && d.blue_shift == 16) {
                rgba_ = info.id;
            }
        }
        for (auto screen = xcb_render_query_pict_formats_screens_iterator(formats.get()); screen.rem > 0;
             xcb_render_pictscreen_next(&screen)) {
            for (auto depth = xcb_render_pictscreen_depths_iterator(screen.data); depth.rem > 0;
                 xcb_render_pictdepth_next(&depth)) {
                for (auto it = xcb_render_pictdepth_visuals_iterator(depth.data); it.rem > 0;
                     xcb_render_pictvisual_next(&it)) {
                    if (it.data->visual == visual) {
                        source_format_ = it.data->format;
                    }
                    if (const auto found = by_id.find(it.data->format);
                        found != by_id.end() && found->second.type == XCB_RENDER_PICT_TYPE_DIRECT) {
                        visual_formats_[it.data->visual] = {it.data->format, found->second.direct.alpha_mask != 0};
                    }
                }
            }
        }
        const auto found = by_id.find(source_format_);
        direct_ = found != by_id.end() && found->second.type == XCB_RENDER_PICT_TYPE_DIRECT;
        source_alpha_ = direct_ && found->second.direct.alpha_mask != 0;
        if (direct_) {
            make_source();
        }
    }

    // The picture frames are drawn from: the root with the windows on it,
    // or the window's pixmap as it is named now.
    void make_source() {
        xcb_connection_t* c = connection();
        if (source_ != XCB_NONE) {
            xcb_render_free_picture(c, source_);
            source_ = XCB_NONE;
        }
        const xcb_drawable_t drawable = window_ != XCB_NONE ? pixmap_ : display_.root;
        if (drawable == XCB_NONE) {
            return;
        }
        const std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
        const xcb_render_picture_t picture = xcb_generate_id(c);
        if (item::check(c,
                        xcb_render_create_picture_checked(c, picture, drawable, source_format_,
                                                          XCB_RENDER_CP_SUBWINDOW_MODE, &mode),
                        "RenderCreatePicture")) {
            source_ = picture;
        }
    }

    explicit Item(item::Display display) : display_(std::move(display)) {}

    std::expected<void, CaptureError> set_up(const NativeScreenSource& source) {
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
            if (auto redirected = item::redirect(c, window_); !redirected) {
                return redirected;
            }
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            if (auto selected = item::check(
                    c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask), "ChangeWindowAttributes");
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
            x11::Owned<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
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
            randr_base_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
            if (auto selected = item::check(
                    c,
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
        if (!four_bytes_per_pixel(depth)) {
            return std::unexpected(CaptureError{"The X display's depth " + std::to_string(depth) +
                                                " has no 32-bit pixels"});
        }
        width_ = rect_.width;
        height_ = rect_.height;
        if (width_ == 0 || height_ == 0) {
            return std::unexpected(CaptureError{"The capture item has no pixels"});
        }
        set_up_drawing(visual);
        if (window_ == XCB_NONE) {
            if (direct_) {
                exclusion_ = std::make_unique<exclusion::Exclusion>(c, display_.root, std::move(visual_formats_));
            }
            if (!exclusion_ || !exclusion_->available()) {
                exclusion_.reset();
                static std::once_flag said;
                std::call_once(said, [] {
                    quorel_log::warn(kTarget,
                                     "The X display lacks Composite, Render or shared pixmaps: the program's own "
                                     "windows may appear in display recordings");
                });
            }
        }
        if (direct_) {
            return {};
        }
        return attach_segment(std::size_t{width_} * height_ * 4);
    }

    bool four_bytes_per_pixel(std::uint8_t depth) const {
        const xcb_setup_t* setup = xcb_get_setup(connection());
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
            if (it.data->depth == depth) {
                return it.data->bits_per_pixel == 32;
            }
        }
        return false;
    }

    std::expected<void, CaptureError> attach_segment(std::size_t size) {
        const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) {
            return std::unexpected(CaptureError::with_cause("shmget failed", os_error_text(errno)));
        }
        void* memory = ::shmat(id, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            const int code = errno;
            ::shmctl(id, IPC_RMID, nullptr);
            return std::unexpected(CaptureError::with_cause("shmat failed", os_error_text(code)));
        }
        memory_ = memory;
        segment_ = xcb_generate_id(connection());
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

    void end(CaptureError error) {
        if (!ended_) {
            ended_ = std::move(error);
        }
    }

    void take_window_event(std::uint8_t type, const xcb_generic_event_t& event) {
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
                rect_.x = configure.x;
                rect_.y = configure.y;
                const std::uint32_t width = configure.width + 2u * configure.border_width;
                const std::uint32_t height = configure.height + 2u * configure.border_width;
                if (width != rect_.width || height != rect_.height) {
                    rect_.width = width;
                    rect_.height = height;
                    rename_pixmap();
                }
                break;
            }
            case XCB_MAP_NOTIFY:
                if (reinterpret_cast<const xcb_map_notify_event_t&>(event).window == window_) {
                    paused_ = false;
                    rename_pixmap();
                }
                break;
            default:
                break;
        }
    }

    void rename_pixmap() {
        ++namings_;
        if (pixmap_ != XCB_NONE) {
            xcb_free_pixmap(connection(), pixmap_);
            pixmap_ = XCB_NONE;
        }
        auto pixmap = item::name_pixmap(connection(), window_);
        if (pixmap) {
            pixmap_ = *pixmap;
        }
        if (direct_) {
            make_source();
        }
    }

    // Over the frame's box of `placement`, in `bytes` of that placement and
    // `format`. The cursor image is ARGB with premultiplied alpha.
    void draw_cursor(const xcb_xfixes_get_cursor_image_reply_t& pointer, std::uint8_t* bytes,
                     const Placement& placement, VideoSampleFormat format) const {
        const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(&pointer);
        const std::int64_t left = std::int64_t{pointer.x} - pointer.xhot - rect_.x - placement.left;
        const std::int64_t top = std::int64_t{pointer.y} - pointer.yhot - rect_.y - placement.top;
        const bool swapped = format == VideoSampleFormat::RGBA;
        for (std::int64_t row = 0; row < pointer.height; ++row) {
            const std::int64_t y = top + row;
            if (y < 0 || y >= placement.rows) {
                continue;
            }
            for (std::int64_t column = 0; column < pointer.width; ++column) {
                const std::int64_t x = left + column;
                if (x < 0 || x >= placement.columns) {
                    continue;
                }
                const std::uint32_t argb = image[row * pointer.width + column];
                const std::uint32_t alpha = argb >> 24;
                std::uint8_t* pixel = bytes + y * std::int64_t{placement.bytes_per_row} + x * 4;
                for (int channel = 0; channel < 3; ++channel) {
                    const std::uint32_t source = (argb >> (8 * (swapped ? 2 - channel : channel))) & 0xFF;
                    pixel[channel] = static_cast<std::uint8_t>(source + pixel[channel] * (255 - alpha) / 255);
                }
            }
        }
    }

    item::Display display_;
    // A window's frame, or XCB_NONE for a monitor.
    xcb_window_t window_ = XCB_NONE;
    xcb_pixmap_t pixmap_ = XCB_NONE;
    // How often the window's pixmap was named anew: a draw that saw it
    // change meanwhile is stale.
    std::uint64_t namings_ = 0;
    std::string monitor_;
    std::uint8_t randr_base_ = 0;
    // Where the item is in root pixels; a window's current size.
    item::Rect rect_;
    // The item's size at set-up: every frame's size.
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    void* memory_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
    bool attached_ = false;
    // Whether the server draws frames into pool buffers; what it draws
    // through, by the buffers' size and index; the formats it draws from and
    // into (0 when the server has none).
    bool direct_ = false;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Target> buffers_;
    xcb_render_picture_t source_ = XCB_NONE;
    xcb_render_pictformat_t source_format_ = 0;
    bool source_alpha_ = false;
    xcb_render_pictformat_t bgra_ = 0;
    xcb_render_pictformat_t rgba_ = 0;
    // Every visual's format, for the windows a display's frames are drawn
    // again from; what leaves the program's windows out of a display.
    std::map<xcb_visualid_t, exclusion::VisualFormat> visual_formats_;
    std::unique_ptr<exclusion::Exclusion> exclusion_;
    std::optional<CaptureError> ended_;
    bool paused_ = false;
    bool unsettled_ = false;
};

// Everything a session thread is given.
struct Setup {
    NativeScreenSource native;
    SharedSource source;
    quorel_shared_pool::ProducerPool pool;
    PacketSender screens;
    ScreenCaptureConfig entry;
    VideoSampleFormat format;
    ErrorSender errors;
    std::shared_ptr<Mailbox> mailbox;
    // The most frames of the session alive at once, unread in the queue or
    // held further on (by an encoder that lags behind).
    std::size_t frames_alive = 0;
};

// Frames alive beyond those the queue holds: what an encoder may fall behind
// (some 130 ms at 60 fps) before ticks go without a frame. A tick that finds
// `frames_alive` frames of the session still held takes none: a consumer
// that cannot keep up makes the capture drop frames, counted, rather than
// its queue or the memory grow, and an encoder's queue never holds a frame
// long enough to go stale.
constexpr std::size_t kFramesBeyondQueue = 8;
// How many ticks a grab may fall behind and still take each: a 4K grab
// takes the X server 12-14 ms, now and then 35 ms, of a 16.7-ms interval.
// A frame so taken late by up to three intervals (50 ms at 60 frames a
// second) keeps its tick's time.
constexpr std::uint64_t kCatchUpTicks = 3;
// The longest the pool's filling at the start may hold the first frame back,
// in nanoseconds: enough for a 4K screen's buffers on a quiet machine.
constexpr std::int64_t kFillTime = 400'000'000;
// About how long the server may take over a band of the buffers the filling
// did not reach, after a tick's frame, in nanoseconds: a 4K grab takes it
// 5-20 ms of the 16.7-ms interval.
constexpr std::int64_t kBandTime = 4'000'000;

// What each frame tick needs, on the session thread alone. Frames are timed
// by the tick they were taken for, on the monotonic clock: one a frame
// interval, whatever the grab cost.
struct FrameHandler {
    const Setup& setup;
    bool cursor;
    quorel_async::OwnerCheck owner{"quorel_capture::screen::FrameHandler"};
    // Frames sent, and ticks that got none (missed while a grab or the
    // machine held the thread up, or refused by the server).
    std::uint64_t captured = 0;
    std::uint64_t dropped = 0;
    // Of those dropped, the ticks that found the frames handed on still held.
    std::uint64_t held_back = 0;
    bool refusal_told = false;
    std::shared_ptr<std::atomic<std::size_t>> alive = std::make_shared<std::atomic<std::size_t>>(0);
    Reserve reserve{setup.pool};
    // Where a frame lies in the reserve's buffers, once it holds some, and
    // the server's time per row written, as the filling measured it.
    std::optional<Placement> reserve_placement;
    std::int64_t row_nanos = 0;

    void on_frame(Item& item, std::int64_t tick_nanos) {
        owner.check();
        const auto time = quorel_time::Time::from_nanos(tick_nanos);
        if (!time) {
            quorel_panic::panic("Failed to calculate frame time from its tick");
        }
        if (alive->load(std::memory_order_acquire) >= setup.frames_alive) {
            ++dropped;
            ++held_back;
            return;
        }
        auto made = item.capture(cursor, setup.format, reserve, setup.entry.region, *time);
        if (!made) {
            quorel_log::error(kTarget, "Error creating sample: {}", made.error().message);
            static_cast<void>(setup.mailbox->post(Message::Leave));
            return;
        }
        if (!*made) {
            // Said once: a server that refuses one grab refuses the next.
            if (!item.take_unsettled() && !refusal_told) {
                quorel_log::warn(kTarget, "The X server refused a grab of {}: its frames are skipped",
                                 setup.source->name());
                refusal_told = true;
            }
            ++dropped;
            return;
        }
        // Counted alive until its last holder lets it go.
        alive->fetch_add(1, std::memory_order_acq_rel);
        const ScreenSample* sample = (*made)->get();
        std::shared_ptr<const ScreenSample> frame(
            sample, [held = std::move(**made), alive = alive](const ScreenSample*) mutable {
                held.reset();
                alive->fetch_sub(1, std::memory_order_acq_rel);
            });
        auto sent = setup.screens.send(CapturePacket{CapturePacket::Video{std::move(frame), setup.source}});
        if (!sent) {
            static_cast<void>(setup.mailbox->post(Message::Leave));
            quorel_log::error(kTarget, "Error sending sample");
            return;
        }
        ++captured;
    }

    // Makes as many buffers as the session may hold alive, and one more, all
    // at once, and has the server write them whole, one after the other,
    // before the first frame: a buffer's first draw makes its pages in the
    // server (35-110 ms for a 4K frame), which a take's first second, when
    // the encoder holds frames while it starts, would otherwise pay while the
    // pool grows, tick after tick. The ticks of the pool's reuse delay after
    // this add the buffers handed back meanwhile, before any take. The
    // filling stops after kFillTime, as the first frame waits for it: a
    // server slowed by a busy machine would otherwise keep the source from
    // starting for as long as the fill took. The buffers it did not reach
    // stay held, written a band after each tick (`prepare_band`), and are
    // let go as they are done, or to the first tick that finds no other.
    void fill_pool(Item& item) {
        owner.check();
        const std::int64_t started = monotonic_nanos();
        if (!item.draws_into_pool(setup.format)) {
            // Frames are copied into the pool by this process, which makes
            // the pages as it writes the whole frame.
            std::vector<std::shared_ptr<const ScreenSample>> held;
            held.reserve(setup.frames_alive + 1);
            const auto time = quorel_time::Time::from_nanos(started);
            for (std::size_t i = 0; time && i <= setup.frames_alive && monotonic_nanos() - started < kFillTime; ++i) {
                auto made = item.capture(false, setup.format, reserve, setup.entry.region, *time);
                if (!made || !*made) {
                    // The ticks' grabs meet the same failure and report it.
                    break;
                }
                held.push_back(std::move(**made));
            }
            return;
        }
        // The ticks' draws meet a failure here too and report it.
        auto placement = item.place(setup.entry.region);
        if (!placement || !reserve.hold_new(placement->size(), setup.frames_alive + 1)) {
            return;
        }
        reserve_placement = *placement;
        while (Reserve::Held* next = reserve.next()) {
            const std::int64_t from = monotonic_nanos();
            if (from - started >= kFillTime ||
                !item.prepare(next->buffer, *placement, setup.format, 0, placement->height, true)) {
                break;
            }
            row_nanos = (monotonic_nanos() - from) / placement->height;
            reserve.release_next();
        }
    }

    // After a tick's frame: the next rows of the reserve's next buffer, as
    // many as the server writes in about kBandTime. The band's answer is not
    // waited for: the next tick's draw comes after it.
    void prepare_band(Item& item) {
        owner.check();
        Reserve::Held* next = reserve.next();
        if (next == nullptr || !reserve_placement) {
            return;
        }
        const std::uint32_t height = reserve_placement->height;
        const std::int64_t fitting = row_nanos > 0 ? kBandTime / row_nanos : height / 16;
        const auto rows = static_cast<std::uint32_t>(std::clamp<std::int64_t>(fitting, 1, height - next->rows_written));
        if (!item.prepare(next->buffer, *reserve_placement, setup.format, next->rows_written, rows, false)) {
            // A frame drawn into it meets the same failure and reports it.
            reserve.release_next();
            return;
        }
        next->rows_written += rows;
        if (next->rows_written == height) {
            reserve.release_next();
        }
    }
};

std::expected<void, CaptureError> run(const Setup& setup, ThreadIdSender& id_sender) {
    // A refusal (no privilege) leaves the thread at its ordinary priority.
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kSessionNice));
    const std::string& name = setup.source->name();
    if (setup.mailbox->fd < 0) {
        return std::unexpected(
            CaptureError::with_cause("Failed to create the session's message queue", os_error_text(errno)));
    }
    auto opened = Item::open(setup.native);
    if (!opened) {
        return std::unexpected(CaptureError::with_cause("Failed to create capture item", opened.error().message));
    }
    std::unique_ptr<Item> item = std::move(*opened);
    const auto thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    if (setup.entry.frame_rate == 0) {
        return std::unexpected(CaptureError{"Failed to create frame timer: the frame rate is 0"});
    }
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer < 0) {
        return std::unexpected(CaptureError::with_cause("Failed to create frame timer", os_error_text(errno)));
    }
    struct CloseTimer {
        int fd;
        ~CloseTimer() { ::close(fd); }
    } close_timer{timer};
    bool cursor = setup.entry.capture_cursor;
    if (cursor && !item->cursor_supported()) {
        quorel_log::warn(kTarget, "Cursor capture is not supported on this system");
        cursor = false;
    }
    FrameHandler handler{setup, cursor};
    FrameTicks ticks(setup.entry.frame_rate);
    id_sender.send(thread_id);

    bool started = false;
    bool leave = false;
    bool failed = false;
    bool paused = false;
    std::optional<CaptureError> ended;
    while (!leave) {
        item->take_events();
        if (item->ended()) {
            ended = item->ended();
            break;
        }
        if (item->paused() != paused) {
            paused = item->paused();
            setup.mailbox->visibility_changes.fetch_add(1, std::memory_order_release);
            if (paused) {
                quorel_log::info(kTarget, "Window {} is unmapped: its capture pauses", name);
            } else {
                quorel_log::info(kTarget, "Window {} is mapped again: its capture resumes", name);
            }
        }
        pollfd fds[3] = {{setup.mailbox->fd, POLLIN, 0},
                         {xcb_get_file_descriptor(item->connection()), POLLIN, 0},
                         {timer, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(
                CaptureError::with_cause("Failed to wait for the session's events", os_error_text(errno)));
        }
        if ((fds[0].revents & POLLIN) != 0) {
            for (const Message message : setup.mailbox->take()) {
                if (message == Message::Start && !started) {
                    handler.fill_pool(*item);
                    if (!ticks.start(timer)) {
                        return std::unexpected(
                            CaptureError::with_cause("Failed to start capture", os_error_text(errno)));
                    }
                    started = true;
                } else if ((message == Message::Stop && started) || message == Message::Quit) {
                    leave = true;
                } else if (message == Message::Leave) {
                    leave = true;
                    failed = true;
                }
                if (leave) {
                    break;
                }
            }
        }
        if (!leave && (fds[2].revents & POLLIN) != 0) {
            std::uint64_t expirations = 0;
            static_cast<void>(::read(timer, &expirations, sizeof expirations));
            // Each tick that has come, while no more than kCatchUpTicks came
            // after it: those missed for longer, while a grab or the machine
            // held the thread up, are skipped, not bunched.
            bool taken = false;
            while (const auto due = ticks.take_due(kCatchUpTicks)) {
                if (paused) {
                    continue;
                }
                handler.dropped += due->skipped;
                handler.on_frame(*item, due->nanos);
                taken = true;
            }
            if (taken) {
                handler.prepare_band(*item);
            }
        }
    }
    if (started) {
        quorel_log::info(kTarget,
                         "Screen capture {}: {} frames captured, {} dropped at capture ({} while the frames "
                         "handed on were still held)",
                         name, handler.captured, handler.dropped, handler.held_back);
    }
    quorel_log::debug(kTarget, "Releasing resources for screen capture {}", name);
    item.reset();
    quorel_log::debug(kTarget, "Screen capture {} stopped", name);
    if (failed) {
        return std::unexpected(CaptureError{"Error capturing screen " + name});
    }
    if (ended) {
        return std::unexpected(std::move(*ended));
    }
    return {};
}

void thread_main(const Setup& setup, std::shared_ptr<ThreadIdChannel> id_channel) {
    std::expected<void, CaptureError> result;
    {
        ThreadIdSender id_sender(std::move(id_channel));
        result = run(setup, id_sender);
    }
    if (!result) {
        quorel_log::error(kTarget, "Error capturing screen {}: {}", setup.source->name(), result.error().message);
        auto sent = setup.errors.send(
            CaptureErrorPacket{std::make_shared<const CaptureError>(std::move(result.error())), setup.source});
        if (!sent) {
            quorel_log::error(kTarget, "Failed to send error packet: {}", sent.error().message());
        }
    }
    setup.mailbox->close_box();
}

}  // namespace

std::expected<void, CaptureError> post_start(const std::vector<ScreenSession>& sessions) {
    for (const ScreenSession& session : sessions) {
        if (auto posted = session.post(Message::Start); !posted) {
            return std::unexpected(CaptureError::with_cause(
                "Failed to post start capture message to the capture session thread", posted.error().message));
        }
    }
    return {};
}

std::expected<void, CaptureError> post_stop(const ScreenSession& session) { return session.post(Message::Stop); }

}  // namespace session

ScreenSession& ScreenSession::operator=(ScreenSession&& other) noexcept {
    ScreenSession dropped(std::move(*this));
    thread_id_ = other.thread_id_;
    mailbox_ = std::move(other.mailbox_);
    return *this;
}

ScreenSession::~ScreenSession() {
    if (mailbox_) {
        // A prompt nobody waits for any more goes with its session.
        give_up_asking();
        static_cast<void>(mailbox_->post(session::Message::Quit));
    }
}

std::expected<void, CaptureError> ScreenSession::post(session::Message message) const {
    return mailbox_->post(message);
}

std::uint64_t ScreenSession::visibility_changes() const {
    return mailbox_ ? mailbox_->visibility_changes.load(std::memory_order_acquire) : 0;
}

SharingStage ScreenSession::sharing_stage() const {
    return mailbox_ ? mailbox_->sharing.load(std::memory_order_acquire) : SharingStage::None;
}

void ScreenSession::give_up_asking() const {
    if (mailbox_) {
        mailbox_->give_up.store(true, std::memory_order_release);
    }
}

std::expected<VideoSampleFormat, CaptureError> choose_format(const std::vector<VideoSampleFormat>& formats) {
    for (const VideoSampleFormat format : formats) {
        if (format != VideoSampleFormat::NV12) {
            return format;
        }
    }
    return std::unexpected(CaptureError{"No supported color format found for screen capture"});
}

std::expected<std::vector<ScreenSession>, CaptureError> start(const CaptureOptions& options, const PacketSender& screens,
                                                              const ErrorSender& errors,
                                                              const quorel_shared_pool::ProducerPool& pool) {
    std::vector<ScreenSession> sessions;
    for (const ScreenCaptureConfig& entry : options.screens) {
        if (dynamic_cast<const portal::PortalScreenSource*>(entry.source.get()) != nullptr) {
            auto format = choose_format(options.screen_formats);
            if (!format) {
                return std::unexpected(format.error());
            }
            auto session = portal_session::start(entry, *format, screens, errors, pool);
            if (!session) {
                return std::unexpected(session.error());
            }
            sessions.push_back(std::move(*session));
            continue;
        }
        auto native = NativeScreenSource::from_source(entry.source);
        if (!native) {
            return std::unexpected(native.error());
        }
        auto format = choose_format(options.screen_formats);
        if (!format) {
            return std::unexpected(format.error());
        }
        auto id_channel = std::make_shared<session::ThreadIdChannel>();
        auto mailbox = std::make_shared<session::Mailbox>();
        session::Setup setup{std::move(*native), entry.source, pool,    screens,
                             entry,              *format,      errors, mailbox,
                             options.screen_capacity + session::kFramesBeyondQueue};
        std::jthread thread = quorel_sys::spawn_thread(
            "screen-capture-" + entry.source->name(),
            [setup = std::move(setup), id_channel]() mutable { session::thread_main(setup, std::move(id_channel)); });
        // Never joined: stopping is a message, and the thread ends by itself;
        // the handle is dropped on a runtime thread, which must not wait on
        // a frame the display server is slow to give.
        thread.detach();
        const auto thread_id = id_channel->receive();
        if (!thread_id) {
            return std::unexpected(CaptureError{"Failed to receive thread ID"});
        }
        sessions.emplace_back(*thread_id, std::move(mailbox));
    }
    return sessions;
}

}  // namespace quorel_capture::linux::capture::screen
