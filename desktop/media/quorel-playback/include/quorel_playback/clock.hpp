#pragma once

#include <chrono>
#include <memory>

namespace quorel_playback {

using Instant = std::chrono::steady_clock::time_point;

// Where a session reads the present instant: the steady clock, or in tests a
// clock they move by hand, so that pacing never depends on the machine's speed.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual Instant now() const = 0;

    static std::shared_ptr<const MonotonicClock> steady();
};

}  // namespace quorel_playback
