#include "quorel_capture/sample_clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorel_capture::linux::capture::microphone {

std::int64_t SampleClock::nanos_of(std::uint64_t frames) const {
    return static_cast<std::int64_t>(static_cast<__int128>(frames) * 1'000'000'000 / rate_);
}

SampleClock::Stamp SampleClock::stamp(std::uint64_t frames, std::int64_t now, std::int64_t latency, bool drained) {
    const std::int64_t length = nanos_of(frames);
    Stamp stamped{0, std::nullopt};
    if (!anchored_) {
        anchored_ = true;
        anchor_ = now - latency - length;
        window_start_ = now;
        stamped.time = anchor_;
    } else {
        // Each block moves by at most its share of the slew, so that no
        // block overlaps the one before, or leaves a hole after it, by more.
        const auto step_limit =
            static_cast<std::int64_t>(std::llround(static_cast<double>(length) * settings_.slew));
        const std::int64_t step = std::clamp(pending_, -step_limit, step_limit);
        offset_ += step;
        pending_ -= step;
        stamped.time = anchor_ + nanos_of(delivered_) + offset_;
    }
    delivered_ += frames;
    if (!drained) {
        return stamped;
    }
    const std::int64_t delay = now - (stamped.time + length);
    if (!baseline_) {
        baseline_ = delay;
    }
    // Beyond the baseline, less what is being worked off already.
    const std::int64_t residual = delay - *baseline_ - pending_;
    if (residual > settings_.gap_nanos) {
        offset_ += residual;
        stamped.correction = Correction{Correction::Kind::Gap, residual};
        window_start_ = now;
        window_least_ = std::numeric_limits<std::int64_t>::max();
        return stamped;
    }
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
