#pragma once

// What a screen session does at each frame tick, on its thread: the frame's
// grab and hand-over, and the pool's buffers made ready beforehand.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "quorel_async/owner.hpp"
#include "quorel_capture/packet.hpp"
#include "quorel_capture/screen_sample.hpp"
#include "quorel_capture/screen_session.hpp"
#include "quorel_capture/screen_source.hpp"
#include "screen_grabber.hpp"
#include "screen_mailbox.hpp"
#include "screen_reserve.hpp"

namespace quorel_capture::linux::capture::screen::session {

// Everything a session thread is given.
struct Setup {
    source::NativeScreenSource native;
    SharedSource source;
    quorel_shared_pool::ProducerPool pool;
    PacketSender screens;
    ScreenCaptureConfig entry;
    quorel_sample::VideoSampleFormat format;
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
// A frame so taken late (by up to three intervals, 50 ms at 60 frames a
// second) is timed by the tick whose interval its grab came in
// (`FrameTicks::frame_nanos`), and a tick whose grab would come in the last
// frame's interval takes none.
constexpr std::uint64_t kCatchUpTicks = 3;
// The longest the pool's filling at the start may hold the first frame back,
// in nanoseconds: enough for a 4K screen's buffers on a quiet machine.
constexpr std::int64_t kFillTime = 400'000'000;
// About how long the server may take over a band of the buffers the filling
// did not reach, after a tick's frame, in nanoseconds: a 4K grab takes it
// 5-20 ms of the 16.7-ms interval.
constexpr std::int64_t kBandTime = 4'000'000;

// What each frame tick needs, on the session thread alone. A frame is timed
// by the tick whose interval holds the moment its grab was asked, on the
// monotonic clock: the tick it was taken for unless it came an interval late.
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
    // Of those sent, the frames grabbed late, timed by a later tick than
    // the one they were taken for.
    std::uint64_t late = 0;
    bool refusal_told = false;
    std::shared_ptr<std::atomic<std::size_t>> alive = std::make_shared<std::atomic<std::size_t>>(0);
    Reserve reserve{setup.pool};
    // Where a frame lies in the reserve's buffers, once it holds some, and
    // the server's time per row written, as the filling measured it.
    std::optional<sample::Placement> reserve_placement;
    std::int64_t row_nanos = 0;

    void on_frame(Item& item, FrameTicks& ticks, std::int64_t tick_nanos);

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
    void fill_pool(Item& item);

    // After a tick's frame: the next rows of the reserve's next buffer, as
    // many as the server writes in about kBandTime. The band's answer is not
    // waited for: the next tick's draw comes after it.
    void prepare_band(Item& item);
};

}  // namespace quorel_capture::linux::capture::screen::session
