/*
 * Reads the monotonic clock and moves timestamps by durations, turning a result that does not fit
 * 64 bits into an error. A move first converts the duration into ticks of the timestamp's own
 * timescale, then adds or subtracts them and passes the wide result through checked(). from_nanos
 * goes through the same check, and now() ends in from_nanos.
 */
#include "quorel_time/time.hpp"

#include <time.h>

#include <cerrno>
#include <limits>

#include "quorel_sys/error_text.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_time {
namespace {

constexpr __int128 kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kMax64 = std::numeric_limits<std::int64_t>::max();

TimeError range_error() { return TimeError{"out of range integral type conversion attempted"}; }

// The duration in ticks of `timescale`, or nothing when it exceeds the signed
// 64-bit range. A negative timescale widens with its sign to a huge factor, so
// any non-zero duration fails.
std::expected<std::int64_t, TimeError> duration_ticks(Duration duration, std::int32_t timescale) {
    const unsigned __int128 nanos =
        static_cast<unsigned __int128>(duration.seconds) * 1'000'000'000u + duration.nanoseconds;
    // A timescale of 0 gives a factor of 0: the test for it comes first so that nothing is divided
    // by zero, and the duration is then worth 0 ticks.
    const auto factor = static_cast<unsigned __int128>(static_cast<__int128>(timescale));
    // nanos < 2^94 and factor < 2^128: guard the product against wrapping.
    if (factor != 0 && nanos > std::numeric_limits<unsigned __int128>::max() / factor) {
        return std::unexpected(range_error());
    }
    // Multiplying before dividing loses less than one tick: 1.5 s at 48'000 is 1'500'000'000 *
    // 48'000 / 1'000'000'000 = 72'000.
    const unsigned __int128 delta = nanos * factor / 1'000'000'000u;
    if (delta > static_cast<unsigned __int128>(kMax64)) {
        return std::unexpected(range_error());
    }
    return static_cast<std::int64_t>(delta);
}

std::expected<Time, TimeError> checked(__int128 value, std::int32_t timescale) {
    if (value < kMin64 || value > kMax64) {
        return std::unexpected(range_error());
    }
    return Time{static_cast<std::int64_t>(value), timescale};
}

}  // namespace

std::expected<Time, TimeError> Time::now() {
    timespec spec{};
    if (clock_gettime(CLOCK_MONOTONIC, &spec) != 0) {
        return std::unexpected(TimeError{quorel_sys::errno_text(errno)});
    }
    return from_nanos(static_cast<__int128>(spec.tv_sec) * 1'000'000'000 + spec.tv_nsec);
}

std::expected<Time, TimeError> Time::from_nanos(__int128 nanoseconds) {
    return checked(nanoseconds, kNanosecondTimescale);
}

std::expected<Time, TimeError> Time::checked_add_duration(Duration duration) const {
    auto delta = TRY(duration_ticks(duration, timescale));
    // Widened before the addition, so checked() sees the true sum and not a wrapped one.
    return checked(static_cast<__int128>(value) + delta, timescale);
}

std::expected<Time, TimeError> Time::checked_sub_duration(Duration duration) const {
    auto delta = TRY(duration_ticks(duration, timescale));
    return checked(static_cast<__int128>(value) - delta, timescale);
}

}  // namespace quorel_time
