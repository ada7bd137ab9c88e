/*
 * Wraps std::chrono::steady_clock in one stateless object, built on first use with thread-safe
 * static initialisation and shared by all callers.
 */
#include "quorel_playback/clock.hpp"

namespace quorel_playback {
namespace {

class SteadyClock final : public MonotonicClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const MonotonicClock> MonotonicClock::steady() {
    static const auto clock = std::make_shared<const SteadyClock>();
    return clock;
}

}  // namespace quorel_playback
