/*
 * Checks timestamp arithmetic at the edges of the signed 64-bit range, the errors just beyond
 * them, and the monotonic clock. The two duration tables run the same add or subtract call, one
 * expecting values and the other expecting the range error.
 */
#include "quorel_time/time.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using quorel_time::Duration;
using quorel_time::Time;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Compared word for word with the library's message, so a change of wording there has to be made
// here too.
constexpr const char* kRange = "out of range integral type conversion attempted";

TEST(Time, DurationArithmetic) {
    struct Case {
        Time start;
        Duration duration;
        bool add;
        std::int64_t expected;
    };
    // 9'223'372'036 s and 854'775'807 ns are exactly 2^63 - 1 nanoseconds: added to 0 they reach
    // kMax, and taken from -1 they reach kMin. The negative timescale passes only because a zero
    // duration is 0 ticks at any factor.
    const Case cases[] = {
        {{0, 48'000}, {1, 500'000'000}, true, 72'000},
        {{10, 48'000}, {0, 1}, true, 10},  // one nanosecond is less than a tick
        {{0, 1'000'000'000}, {1, 0}, false, -1'000'000'000},
        {{0, 1'000'000'000}, {9'223'372'036, 854'775'807}, true, kMax},
        {{-1, 1'000'000'000}, {9'223'372'036, 854'775'807}, false, kMin},
        {{5, -1}, {0, 0}, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto result = c.add ? c.start.checked_add_duration(c.duration) : c.start.checked_sub_duration(c.duration);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->value, c.expected);
        EXPECT_EQ(result->timescale, c.start.timescale);
    }
}

TEST(Time, RangeErrors) {
    struct Case {
        Time start;
        Duration duration;
        bool add;
    };
    // With timescale -1 the factor is 2^128 - 1, so even one nanosecond comes to about 3.4 * 10^29
    // ticks. In the last two rows the duration itself fits and only the sum or difference leaves
    // the range.
    const Case cases[] = {
        {{0, 1'000'000'000}, {9'223'372'036, 854'775'808}, true},  // delta beyond i64
        {{0, -1}, {0, 1}, true},                                   // negative timescale
        {{0, 1'000'000'000}, {std::numeric_limits<std::uint64_t>::max(), 999'999'999}, true},
        {{1, 1'000'000'000}, {9'223'372'036, 854'775'807}, true},  // the sum overflows
        {{-2, 1'000'000'000}, {9'223'372'036, 854'775'807}, false},
    };
    for (const Case& c : cases) {
        auto result = c.add ? c.start.checked_add_duration(c.duration) : c.start.checked_sub_duration(c.duration);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, kRange);
    }
}

TEST(Time, FromNanos) {
    EXPECT_EQ(Time::from_nanos(-1).value(), (Time{-1, 1'000'000'000}));
    // Shifted in 128 bits because 2^63 is one more than a signed 64-bit integer holds.
    const __int128 two_to_63 = static_cast<__int128>(1) << 63;
    EXPECT_EQ(Time::from_nanos(two_to_63 - 1)->value, kMax);
    EXPECT_EQ(Time::from_nanos(two_to_63).error().message, kRange);
    EXPECT_EQ(Time::from_nanos(-two_to_63 - 1).error().message, kRange);
}

TEST(Time, NowNeverGoesBackwards) {
    Time previous = Time::now().value();
    EXPECT_EQ(previous.timescale, 1'000'000'000);
    for (int i = 0; i < 1000; ++i) {
        Time next = Time::now().value();
        // Equality is allowed, since two quick reads can return the same nanosecond.
        EXPECT_GE(next.value, previous.value);
        previous = next;
    }
}

}  // namespace
