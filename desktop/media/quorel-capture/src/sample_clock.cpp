#include "quorel_capture/sample_clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorel_capture::linux::capture::microphone {

std::int64_t SampleClock::nanos_of(std::uint64_t frames) const {
    return static_cast<std::int64_t>(static_cast<__int128>(frames) * 1'000'000'000 / rate_);
}

void SampleClock::anchor(std::uint64_t frames, std::int64_t now, std::int64_t latency) {
    anchored_ = true;
    anchor_ = now - latency - nanos_of(frames);
    delivered_ = 0;
    offset_ = 0;
    pending_ = 0;
    baseline_ = latency;
    window_start_ = now;
    window_least_ = std::numeric_limits<std::int64_t>::max();
    jump_since_.reset();
}

SampleClock::Stamp SampleClock::stamp(std::uint64_t frames, std::int64_t now, bool drained) {
    const std::int64_t length = nanos_of(frames);
    Stamp stamped{0, std::nullopt};
    // Each block moves by at most its share of the slew, so that no block
    // overlaps the one before, or leaves a hole after it, by more.
    const auto step_limit = static_cast<std::int64_t>(std::llround(static_cast<double>(length) * settings_.slew));
    const std::int64_t step = std::clamp(pending_, -step_limit, step_limit);
    offset_ += step;
    pending_ -= step;
    stamped.time = anchor_ + nanos_of(delivered_) + offset_;
    delivered_ += frames;
    if (!drained) {
        return stamped;
    }
    // How long ago the last sample read was recorded, beyond the baseline,
    // less what is being worked off already.
    const std::int64_t residual = now - (stamped.time + length) - baseline_ - pending_;
    if (std::llabs(residual) > settings_.gap_nanos) {
        // Later: the source sent nothing for a while. Earlier: the anchor was
        // set too early (the stream ran empty in the middle of a chunk, or
        // its latency was reported too long). Either holds only when it
        // lasts: a chunk that is still arriving looks like a gap for a moment.
        const bool later = residual > 0;
        if (!jump_since_ || jump_later_ != later) {
            jump_since_ = now;
            jump_later_ = later;
            jump_ = residual;
        } else {
            jump_ = later ? std::min(jump_, residual) : std::max(jump_, residual);
        }
        if (now - *jump_since_ >= settings_.confirm_nanos) {
            offset_ += jump_;
            stamped.correction = Correction{later ? Correction::Kind::Gap : Correction::Kind::Ahead, jump_};
            jump_since_.reset();
            window_start_ = now;
            window_least_ = std::numeric_limits<std::int64_t>::max();
        }
        return stamped;
    }
    jump_since_.reset();
    window_least_ = std::min(window_least_, residual);
    if (now - window_start_ >= settings_.window_nanos) {
        if (std::llabs(window_least_) > settings_.threshold_nanos) {
            pending_ += window_least_;
            stamped.correction = Correction{Correction::Kind::Gradual, window_least_};
        }
        window_start_ = now;
        window_least_ = std::numeric_limits<std::int64_t>::max();
    }
    return stamped;
}

}  // namespace quorel_capture::linux::capture::microphone
