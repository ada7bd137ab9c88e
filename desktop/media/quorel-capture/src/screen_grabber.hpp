#pragma once

// The grabbing side of an X11 screen session: its X connection and the item
// it captures, a monitor's rectangle of the root or a window's frame.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "quorel_capture/error.hpp"
#include "quorel_capture/options.hpp"
#include "quorel_capture/screen_sample.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_time/time.hpp"
#include "screen_exclusion.hpp"
#include "screen_item.hpp"
#include "screen_reserve.hpp"
#include "x11.hpp"

namespace quorel_capture::linux::capture::screen::session {

// A server that takes shared memory by descriptor and makes pixmaps of it
// draws every frame straight into a buffer of the capture's pool, opaque and
// in the sample's format (a Render composite into a pixmap over the buffer's
// segment, which is attached once and kept for the session), so the frame's
// pixels never pass through this process. Another server grabs into one
// MIT-SHM segment of the session's own (the item's size at set-up), which is
// then copied into the pool. Used by its session's thread alone.
class Item {
public:
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    ~Item();

    static std::expected<std::unique_ptr<Item>, CaptureError> open(const source::NativeScreenSource& source);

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
    bool cursor_supported();

    // Takes the events the server sent: a destroyed window, or a monitor gone
    // or of another size, ends the item; an unmapped window pauses it, and a
    // resized or remapped window gets its new pixmap named.
    void take_events();

    // One frame as a sample of the reserve's pool, with the cursor drawn over
    // it when asked; nothing when the server refuses the grab (the tick is
    // skipped).
    std::expected<std::optional<std::shared_ptr<const sample::ScreenSample>>, CaptureError> capture(
        bool cursor, quorel_sample::VideoSampleFormat format, Reserve& reserve,
        const std::optional<ScreenCaptureRegion>& region, quorel_time::Time time);

    // Whether the server draws frames of `format` straight into pool buffers.
    bool draws_into_pool(quorel_sample::VideoSampleFormat format) const {
        return direct_ && (format == quorel_sample::VideoSampleFormat::RGBA ? rgba_ : bgra_) != 0;
    }

    // Where every frame lies in its buffer.
    std::expected<sample::Placement, CaptureError> place(const std::optional<ScreenCaptureRegion>& region) const {
        return sample::place(width_, height_, width_ * 4, region);
    }

    // Has the server write `rows` rows of `buffer`, from `first` on, as a
    // frame of `placement` in `format` (which a frame draws into) would lie;
    // with `wait`, returns once it has. Its frames overwrite what it wrote.
    std::expected<void, CaptureError> prepare(const quorel_shared_pool::SharedBuffer& buffer,
                                              const sample::Placement& placement,
                                              quorel_sample::VideoSampleFormat format, std::uint32_t first,
                                              std::uint32_t rows, bool wait);

private:
    // Where a pool buffer's data starts in its segment, after the version.
    static constexpr std::uint32_t kDataOffset = 4;
    // How often a frame is drawn again for windows that changed meanwhile.
    static constexpr int kRedrawings = 8;

    // What the server draws a pool buffer through: its segment, a pixmap of
    // the placement's size over the buffer's data and a picture of `format`
    // on it; made at the buffer's first hand-out to this session.
    struct Target {
        xcb_shm_seg_t segment = 0;
        xcb_pixmap_t pixmap = XCB_NONE;
        xcb_render_picture_t picture = XCB_NONE;
    };

    explicit Item(item::Display display) : display_(std::move(display)) {}

    // Set-up and the events (screen_grabber.cpp).
    std::expected<void, CaptureError> set_up(const source::NativeScreenSource& source);
    bool four_bytes_per_pixel(std::uint8_t depth) const;
    std::expected<void, CaptureError> attach_segment(std::size_t size);
    void end(CaptureError error);
    void take_event(x11::Owned<xcb_generic_event_t> event);
    void take_window_event(std::uint8_t type, const xcb_generic_event_t& event);
    void rename_pixmap();
    // The part of the frame the item fills now: a window may have shrunk
    // since the set-up.
    std::pair<std::uint32_t, std::uint32_t> shown_size() const;
    // One grab into the session's own segment, with the cursor drawn over
    // it when asked; nothing when the server refuses it.
    std::optional<sample::Frame> grab(bool cursor);

    // Drawing into pool buffers (screen_drawing.cpp).
    std::expected<Target, CaptureError> attached(const quorel_shared_pool::SharedBuffer& buffer,
                                                 const sample::Placement& placement, xcb_render_pictformat_t format);
    // Whether the server can draw into pool buffers: MIT-SHM 1.2 with
    // shared pixmaps, Render with the 32-bit formats of the samples and one
    // for `visual`, the item's.
    void set_up_drawing(xcb_visualid_t visual);
    // The picture frames are drawn from: the root with the windows on it,
    // or the window's pixmap as it is named now.
    void make_source();
    // One draw of the frame into `target`: false when the server refused it.
    bool draw_once(const Target& target, const sample::Placement& placement);
    // Whether the windows changed since the pixmap was named `named` times,
    // by the events that came ahead of a draw's answer.
    bool changed_since(std::uint64_t named);
    // Over the frame's box of `placement`, in `bytes` of that placement and
    // `format`. The cursor image is ARGB with premultiplied alpha.
    void draw_cursor(const xcb_xfixes_get_cursor_image_reply_t& pointer, std::uint8_t* bytes,
                     const sample::Placement& placement, quorel_sample::VideoSampleFormat format) const;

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

}  // namespace quorel_capture::linux::capture::screen::session
