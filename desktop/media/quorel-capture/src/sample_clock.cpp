#include "quorel_capture/sample_clock.hpp"

#include <algorithm>
#include <cstdlib>

namespace quorel_capture::linux::capture::microphone {

std::int64_t SampleClock::nanos_of(std::uint64_t frames) const {
    return static_cast<std::int64_t>(static_cast<__int128>(frames) * 1'000'000'000 / rate_);
}

void SampleClock::restart_window(std::int64_t now) {
    window_start_ = now;
    window_low_ = std::numeric_limits<std::int64_t>::max();
    window_high_ = std::numeric_limits<std::int64_t>::min();
}

void SampleClock::anchor(std::uint64_t frames, std::int64_t now, std::int64_t latency) {
    anchored_ = true;
    anchor_ = now - latency - nanos_of(frames);
    delivered_ = 0;
    offset_ = 0;
    pending_ = 0;
    catching_up_ = false;
    jump_since_.reset();
    restart_window(now);
}

SampleClock::Stamp SampleClock::stamp(std::uint64_t frames, std::int64_t now, std::optional<std::int64_t> latency) {
    // The block's exact span on the samples' time: its end is where the next
    // block starts.
    const std::int64_t start = nanos_of(delivered_);
    delivered_ += frames;
    const std::int64_t end = nanos_of(delivered_);
    Stamp stamped{0, std::nullopt};
    // Each block moves by at most its share of its length, to the nearest
    // nanosecond: less than all of it, so that no block starts before the one
    // before, and a little for a drift, so that the blocks neither overlap nor
    // part by more than that.
    const std::int64_t share = catching_up_ ? settings_.catch_up_per_mille : settings_.slew_per_mille;
    const std::int64_t step_limit = ((end - start) * share + 500) / 1000;
    const std::int64_t step = std::clamp(pending_, -step_limit, step_limit);
    offset_ += step;
    pending_ -= step;
    if (pending_ == 0) {
        catching_up_ = false;
    }
    stamped.time = anchor_ + start + offset_;
    if (!latency) {
        return stamped;
    }
    // How much later the block's end was recorded than its time says, less
    // what is being worked off already.
    const std::int64_t residual = now - *latency - (anchor_ + end + offset_) - pending_;
    if (std::llabs(residual) > settings_.gap_nanos) {
        // Either holds only when it lasts: one latency can be reported
        // before the stream has taken in a change of the source.
        const bool later = residual > 0;
        if (!jump_since_ || jump_later_ != later) {
            jump_since_ = now;
            jump_later_ = later;
            jump_ = residual;
        } else {
            jump_ = later ? std::min(jump_, residual) : std::max(jump_, residual);
        }
        if (now - *jump_since_ >= settings_.confirm_nanos) {
            if (later) {
                // Nothing was recorded between: no block can overlap.
                offset_ += jump_;
            } else {
                // A step back would put the next block before this one.
                pending_ += jump_;
                catching_up_ = true;
            }
            stamped.correction = Correction{later ? Correction::Kind::Gap : Correction::Kind::Ahead, jump_};
            jump_since_.reset();
            restart_window(now);
        }
        return stamped;
    }
    jump_since_.reset();
    window_low_ = std::min(window_low_, residual);
    window_high_ = std::max(window_high_, residual);
    if (now - window_start_ >= settings_.window_nanos) {
        // Only a difference that every comparison of the window found, and
        // only as much as the least of them: one late timing report moves
        // nothing.
        const std::int64_t least = window_low_ > 0 ? window_low_ : (window_high_ < 0 ? window_high_ : 0);
        if (std::llabs(least) > settings_.threshold_nanos) {
            pending_ += least;
            stamped.correction = Correction{Correction::Kind::Gradual, least};
        }
        restart_window(now);
    }
    return stamped;
}

}  // namespace quorel_capture::linux::capture::microphone
