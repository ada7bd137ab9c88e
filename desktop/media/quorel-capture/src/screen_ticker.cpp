/*
 * Runs a screen session's per-tick work on one thread, with the pool warmed before the first
 * frame. `fill_pool` comes first: it either captures throwaway frames or has the server write
 * reserved buffers, and in the second case leaves `reserve_placement` and `row_nanos` behind for
 * `prepare_band`. `on_frame` then takes each tick through the alive limit, the timing, the grab
 * and the send, and posts `Leave` to the mailbox when the grab errors or the send fails. `alive`
 * is the one piece of state reached from other threads, since frames may be released anywhere.
 */
#include "screen_ticker.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quorel_capture/screen_session.hpp"
#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_time/time.hpp"

namespace quorel_capture::linux::capture::screen::session {

using sample::ScreenSample;

void FrameHandler::on_frame(Item& item, FrameTicks& ticks, std::int64_t tick_nanos) {
    owner.check();
    // Only this thread raises the count, so between this check and the `fetch_add` below it can
    // only fall, and the limit holds without a lock.
    if (alive->load(std::memory_order_acquire) >= setup.frames_alive) {
        ++dropped;
        ++held_back;
        return;
    }
    const std::optional<std::int64_t> nanos = ticks.frame_nanos(monotonic_nanos());
    if (!nanos) {
        // Asked in the last frame's interval: it holds this moment already.
        ++dropped;
        return;
    }
    if (*nanos != tick_nanos) {
        ++late;
    }
    const auto time = quorel_time::Time::from_nanos(*nanos);
    if (!time) {
        quorel_panic::panic("Failed to calculate frame time from its tick");
    }
    auto made = item.capture(cursor, setup.format, reserve, setup.entry.region, *time);
    if (!made) {
        quorel_log::error(kTarget, "Error creating sample: {}", made.error().message);
        static_cast<void>(setup.mailbox->post(Message::Leave));
        return;
    }
    // An outer error ends the session, while an empty inner value costs only this tick.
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
    // The deleter owns the sample, so the raw pointer stays valid as long as the frame does. It
    // drops the sample before lowering the count, so a tick that sees room no longer competes with
    // this frame's reference. Its own copy of `alive` lets a frame outlive the handler.
    std::shared_ptr<const ScreenSample> frame(sample,
                                              [held = std::move(**made), alive = alive](const ScreenSample*) mutable {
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

void FrameHandler::fill_pool(Item& item) {
    owner.check();
    const std::int64_t started = monotonic_nanos();
    if (!item.draws_into_pool(setup.format)) {
        // Frames are copied into the pool by this process, which makes
        // the pages as it writes the whole frame.
        std::vector<std::shared_ptr<const ScreenSample>> held;
        held.reserve(setup.frames_alive + 1);
        const auto time = quorel_time::Time::from_nanos(started);
        // Keeping every sample in `held` stops a later capture from reusing an earlier one's
        // buffer: a limit of 10 makes 11 distinct ones.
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
        // Each finished buffer overwrites the last measure: 2160 rows in 43.2 ms give 20,000 ns a
        // row.
        row_nanos = (monotonic_nanos() - from) / placement->height;
        reserve.release_next();
    }
}

void FrameHandler::prepare_band(Item& item) {
    owner.check();
    Reserve::Held* next = reserve.next();
    if (next == nullptr || !reserve_placement) {
        return;
    }
    const std::uint32_t height = reserve_placement->height;
    const std::int64_t fitting = row_nanos > 0 ? kBandTime / row_nanos : height / 16;
    // At 20,000 ns a row a 4 ms band is 200 rows, cut to 160 once 2000 of 2160 are written. The
    // upper bound stays at least 1 because a full buffer is released at once.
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

}  // namespace quorel_capture::linux::capture::screen::session
