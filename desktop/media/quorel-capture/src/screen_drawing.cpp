/*
 * Turns one tick of a screen or window item into a finished sample, composing on the server where
 * the format allows it and falling back to the shared-memory grab otherwise. Set-up picks the
 * Render formats and makes the source picture; each capture then wraps a pool buffer as a
 * server-side picture, composes into it, waits for the server and blends the cursor in by hand.
 * The wait also brings in events that preceded the drawing, and a change among them causes another
 * drawing. Targets are cached per buffer, while the source picture is replaced whenever the
 * window's pixmap is.
 */
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <vector>

#include "quorel_sys/error_text.hpp"
#include "quorel_sys/try.hpp"
#include "screen_grabber.hpp"

// Frames drawn by the X server straight into the pool's buffers.

namespace quorel_capture::linux::capture::screen::session {

using quorel_sample::VideoSampleFormat;
using quorel_sys::os_error_text;
using sample::Placement;
using sample::ScreenSample;

namespace {

// The protocol's rectangles hold 16-bit values, so the narrowing casts need positions of at most
// 32767 and sizes of at most 65535.
xcb_rectangle_t rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    return xcb_rectangle_t{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                           static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

// Fills those of `rects` that hold pixels.
void fill(xcb_connection_t* c, xcb_render_picture_t picture, xcb_render_color_t colour,
          std::initializer_list<xcb_rectangle_t> rects) {
    std::vector<xcb_rectangle_t> drawn;
    // Callers pass strips that are often empty, such as the padding beside a box that fills its
    // frame; dropping them here lets a call with only empty strips send no request.
    for (const xcb_rectangle_t& r : rects) {
        if (r.width > 0 && r.height > 0) {
            drawn.push_back(r);
        }
    }
    if (!drawn.empty()) {
        // The SRC operator replaces the pixels, alpha included, so a fill with all zeros really
        // clears them; OVER with zero alpha would change nothing.
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, picture, colour, static_cast<std::uint32_t>(drawn.size()),
                                   drawn.data());
    }
}

}  // namespace

// Has three outcomes: an error, an empty optional when this tick yields no frame, or a sample that
// owns its buffer. Failure to compose counts as an empty tick, while failure to take or attach a
// buffer is an error.
std::expected<std::optional<std::shared_ptr<const ScreenSample>>, CaptureError> Item::capture(
    bool cursor, VideoSampleFormat format, Reserve& reserve, const std::optional<ScreenCaptureRegion>& region,
    quorel_time::Time time) {
    if (!draws_into_pool(format)) {
        // An item that draws directly was set up without a segment of its own, so the first format
        // that needs a grab attaches one here and later captures reuse it.
        if (!attached_) {
            TRY(attach_segment(std::size_t{width_} * height_ * 4));
        }
        auto frame = grab(cursor);
        if (!frame) {
            return std::nullopt;
        }
        return TRY(sample::from_frame(*frame, time, format, reserve.pool(), region));
    }
    const Placement placement = TRY(place(region));
    quorel_shared_pool::SharedBuffer buffer = TRY(reserve.take(placement.size()));
    const Target target = TRY(attached(buffer, placement, format == VideoSampleFormat::RGBA ? rgba_ : bgra_));
    xcb_connection_t* c = connection();
    xcb_xfixes_get_cursor_image_cookie_t cursor_cookie{};
    if (cursor) {
        // Only the request goes out here; sending it ahead of the drawing keeps the pointer's
        // position close to the frame's moment and costs no extra round trip.
        cursor_cookie = xcb_xfixes_get_cursor_image(c);
    }
    bool drawn = false;
    // Runs at most kRedrawings + 1 drawings. Without a source picture the body never runs, drawn
    // stays false and the tick ends without a frame.
    for (int drawing = 0; source_ != XCB_NONE; ++drawing) {
        // Taken before each drawing, since handling the events afterwards may raise namings_; a
        // difference means the drawing used a pixmap that has since been replaced.
        const std::uint64_t named = namings_;
        drawn = draw_once(target, placement);
        if (!drawn || !changed_since(named)) {
            break;
        }
        if (drawing == kRedrawings) {
            // Windows that change all the time: the tick goes without a
            // frame rather than with one that may show a marked window, or
            // a captured one as it no longer is.
            unsettled_ = true;
            drawn = false;
            break;
        }
    }
    x11::Owned<xcb_xfixes_get_cursor_image_reply_t> pointer;
    if (cursor) {
        // Collected even when nothing was drawn, because XCB keeps an answer until somebody takes
        // it.
        pointer.reset(xcb_xfixes_get_cursor_image_reply(c, cursor_cookie, nullptr));
    }
    if (!drawn) {
        return std::nullopt;
    }
    if (pointer) {
        // The cursor is blended by the CPU into the same memory the server drew to, so this has to
        // follow the server's answer; done sooner, the composite would paint over it.
        draw_cursor(*pointer, reinterpret_cast<std::uint8_t*>(buffer.bytes().data()), placement, format);
    }
    return std::make_shared<const ScreenSample>(std::move(buffer), time, placement.width, placement.height,
                                                placement.bytes_per_row, format);
}

// Fills the whole target, padding and uncovered parts included, so nothing of the buffer's
// previous frame remains. Returns once the server has answered, and false means that it refused
// the composite.
bool Item::draw_once(const Target& target, const Placement& placement) {
    xcb_connection_t* c = connection();
    // What of the placement's box the item shows now; the rest of the box
    // is opaque black, what lies outside it 0.
    const auto [shown_width, shown_height] = shown_size();
    const auto shown = [](std::uint32_t from, std::uint32_t count, std::uint32_t end) {
        // Testing from against end first keeps the unsigned subtraction from wrapping. With from
        // 100, count 800 and end 640 the result is min(800, 540) = 540; with from 700 it is 0.
        return from < end ? std::min(count, end - from) : 0u;
    };
    const std::uint32_t columns = shown(placement.left, placement.columns, shown_width);
    const std::uint32_t rows = shown(placement.top, placement.rows, shown_height);
    // The right strip takes the full height and the bottom one stops at the box's columns, so the
    // two do not overlap.
    fill(c, target.picture, {0, 0, 0, 0},
         {rect(placement.columns, 0, placement.width - placement.columns, placement.height),
          rect(0, placement.rows, placement.columns, placement.height - placement.rows)});
    // A source with alpha goes over black, which leaves its colours as they
    // are and makes it opaque.
    if (source_alpha_) {
        fill(c, target.picture, {0, 0, 0, 0xFFFF}, {rect(0, 0, placement.columns, placement.rows)});
    } else {
        // An opaque source overwrites what it covers, so only the rest needs black. For a box of
        // 800 by 600 with 540 columns and 500 rows shown, that is 260 by 600 on the right and 540
        // by 100 below.
        fill(c, target.picture, {0, 0, 0, 0xFFFF},
             {rect(columns, 0, placement.columns - columns, placement.rows),
              rect(0, rows, columns, placement.rows - rows)});
    }
    if (columns == 0 || rows == 0) {
        // Nothing to compose: the answer to a later request says the server
        // has drawn the rest.
        x11::Owned<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        // A box wholly outside what the item shows is still a valid frame, all black.
        return true;
    }
    // A window's source is its own pixmap, which starts at 0, while a display's source is the
    // root, where the monitor has a position. With left at 100, a monitor at x 1920 reads from
    // 2020 and a window from 100.
    const std::int64_t x = (window_ != XCB_NONE ? 0 : rect_.x) + std::int64_t{placement.left};
    const std::int64_t y = (window_ != XCB_NONE ? 0 : rect_.y) + std::int64_t{placement.top};
    const xcb_void_cookie_t composed = xcb_render_composite_checked(
        c, source_alpha_ ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, source_, XCB_NONE, target.picture,
        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0, 0, 0, 0, static_cast<std::uint16_t>(columns),
        static_cast<std::uint16_t>(rows));
    if (exclusion_) {
        // Comes after the composite, which would otherwise paint the marked windows back in, and
        // before the check below, so that one wait can cover both.
        exclusion_->redraw(target.picture, x, y, columns, rows);
    }
    // The answer to a later request: the server has drawn the frame.
    x11::Owned<xcb_generic_error_t> error(xcb_request_check(c, composed));
    return !error;
}

// Call it only after a round trip that followed the drawing. It handles the events as it goes, so
// it can also move, pause or end the item.
bool Item::changed_since(std::uint64_t named) {
    // A window mapped, moved or marked before the server drew the frame sent
    // its event ahead of that answer: the frame would show what the
    // exclusion did not know yet, so it is drawn again with the windows read
    // anew before it is handed on. So is a captured window resized or mapped
    // again before the draw: it was drawn from its old pixmap, at its old
    // size, which a frame timed after the change must not show.
    xcb_connection_t* c = connection();
    // Looks only at events XCB has already read. The server keeps its output in order, so whatever
    // preceded the awaited answer is in the queue, and no further read is needed.
    while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(c)) {
        take_event(x11::Owned<xcb_generic_event_t>(raw));
    }
    // The exclusion clears its stale flag when it reads the windows during a redraw, so a flag set
    // here stems from an event handled after that reading.
    return namings_ != named || (exclusion_ && exclusion_->stale());
}

// Attaches a buffer ahead of its first frame and clears the rows from first on to 0. With wait
// set, the server's verdict on the fill is returned; without it, success means only that the
// request was sent.
std::expected<void, CaptureError> Item::prepare(const quorel_shared_pool::SharedBuffer& buffer,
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
    // No reply is awaited on this path, so without the flush the request could sit in XCB's output
    // buffer until something else sends it.
    xcb_flush(c);
    return {};
}

// Makes the server-side objects for a buffer once and hands out the cached ones from then on. The
// first call fixes the pixmap's size and picture format; a later call for the same buffer does not
// look at its placement or format.
std::expected<Item::Target, CaptureError> Item::attached(const quorel_shared_pool::SharedBuffer& buffer,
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
    // The final 0 means not read-only: the server has to write into this segment.
    auto made = item::check(c, xcb_shm_attach_fd_checked(c, target.segment, fd, 0), "ShmAttachFd");
    if (made) {
        // The request carries no row pitch, as the server derives it from the width: 640 pixels of
        // 32 bits give rows of 2560 bytes. So placement.width has to stand for a whole row of the
        // buffer, padding included.
        made = item::check(c,
                           xcb_shm_create_pixmap_checked(
                               c, target.pixmap, display_.root, static_cast<std::uint16_t>(placement.width),
                               static_cast<std::uint16_t>(placement.height), 32, target.segment, kDataOffset),
                           "ShmCreatePixmap");
        // Each failed step undoes the ones before it, and nothing enters the cache, so a later
        // call starts over with fresh ids.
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
    // From here on the entry belongs to the item, whose destructor frees all three objects.
    buffers_.emplace(key, target);
    return target;
}

// Finds out whether the server can compose into pool buffers, and with which formats. An early
// return skips all that follows, the source picture included.
void Item::set_up_drawing(xcb_visualid_t visual) {
    xcb_connection_t* c = connection();
    // This reply belongs to XCB's own cache and must not be freed, hence the plain pointer beside
    // the owned ones.
    const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
    x11::Owned<xcb_shm_query_version_reply_t> shm(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    // Shared pixmaps let the server draw into client memory, and MIT-SHM 1.2 is the first version
    // that accepts a segment as a file descriptor, which attached() relies on.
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
        // Stored before the filter below, because the visuals further down refer to formats of
        // other depths and layouts too.
        by_id.emplace(info.id, info);
        const xcb_render_directformat_t& d = info.direct;
        if (info.type != XCB_RENDER_PICT_TYPE_DIRECT || info.depth != 32 || d.alpha_mask != 0xFF ||
            d.alpha_shift != 24 || d.red_mask != 0xFF || d.green_mask != 0xFF || d.blue_mask != 0xFF ||
            d.green_shift != 8) {
            continue;
        }
        // Shifts count from the low bit of the 32-bit pixel. Red at 16 and blue at 0 make
        // 0xAARRGGBB, which lies in little-endian memory as B, G, R, A; the swapped shifts give R,
        // G, B, A.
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
                // Indexed formats are left out, so the exclusion finds no entry for such a window
                // and makes no picture for it.
                if (const auto found = by_id.find(it.data->format);
                    found != by_id.end() && found->second.type == XCB_RENDER_PICT_TYPE_DIRECT) {
                    visual_formats_[it.data->visual] = {it.data->format, found->second.direct.alpha_mask != 0};
                }
            }
        }
    }
    const auto found = by_id.find(source_format_);
    // A visual without a Render format, or with an indexed one, leaves direct_ false, and set_up()
    // then attaches the grab's segment instead.
    direct_ = found != by_id.end() && found->second.type == XCB_RENDER_PICT_TYPE_DIRECT;
    source_alpha_ = direct_ && found->second.direct.alpha_mask != 0;
    if (direct_) {
        make_source();
    }
}

// Runs at set-up and again after each renaming of the window's pixmap. Whenever no picture can be
// made source_ stays XCB_NONE, which capture() takes as no frame.
void Item::make_source() {
    xcb_connection_t* c = connection();
    if (source_ != XCB_NONE) {
        xcb_render_free_picture(c, source_);
        // Reset before the returns below, so that a freed id is neither drawn from nor freed
        // twice.
        source_ = XCB_NONE;
    }
    const xcb_drawable_t drawable = window_ != XCB_NONE ? pixmap_ : display_.root;
    if (drawable == XCB_NONE) {
        return;
    }
    // By default drawing from a window leaves out what its children cover; on the root that would
    // lose the windows and show only the background.
    const std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    const xcb_render_picture_t picture = xcb_generate_id(c);
    if (item::check(c,
                    xcb_render_create_picture_checked(c, picture, drawable, source_format_,
                                                      XCB_RENDER_CP_SUBWINDOW_MODE, &mode),
                    "RenderCreatePicture")) {
        source_ = picture;
    }
}

// `format`. The cursor image is ARGB with premultiplied alpha.
void Item::draw_cursor(const xcb_xfixes_get_cursor_image_reply_t& pointer, std::uint8_t* bytes,
                       const Placement& placement, VideoSampleFormat format) const {
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(&pointer);
    // Turns root coordinates into the box's, in signed 64 bits since the result may be negative. A
    // pointer at 2000 with hotspot 4, on a monitor at 1920 with left 10, starts at column 66.
    const std::int64_t left = std::int64_t{pointer.x} - pointer.xhot - rect_.x - placement.left;
    const std::int64_t top = std::int64_t{pointer.y} - pointer.yhot - rect_.y - placement.top;
    const bool swapped = format == VideoSampleFormat::RGBA;
    for (std::int64_t row = 0; row < pointer.height; ++row) {
        const std::int64_t y = top + row;
        // Clips row by row and, below, column by column, so a cursor half outside the box keeps
        // its visible part and no write leaves the box.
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
                // Picks the colour byte for this place in memory: for BGRA channel 0 is the lowest
                // byte, blue; for RGBA it is the one at shift 16, red.
                const std::uint32_t source = (argb >> (8 * (swapped ? 2 - channel : channel))) & 0xFF;
                // The colour already contains its alpha, so only the background is scaled. Alpha
                // 128, source 100 and background 200 give 100 + 200 * 127 / 255 = 199.
                // Premultiplied colours do not exceed alpha, which keeps the sum within 255; the
                // pixel's own alpha byte is left alone.
                pixel[channel] = static_cast<std::uint8_t>(source + pixel[channel] * (255 - alpha) / 255);
            }
        }
    }
}

}  // namespace quorel_capture::linux::capture::screen::session
