/*
 * Pins the conversion of seconds and durations to ticks, and the text written for a tick count.
 * The expected values rest on 10,000 ticks per second, so 1.5 seconds is 15000. Each table row
 * runs under a trace that shows its input.
 */
#include "quorel_interval_utils/fixed_time.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace quorel_interval_utils;

// The ends of the range, where conversions saturate instead of overflowing.
constexpr std::int64_t kMaxUnits = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinUnits = std::numeric_limits<std::int64_t>::min();

TEST(FixedTime, FromSeconds) {
    struct Case {
        double seconds;
        std::int64_t expected;
    };
    // 0.00005 s is half a tick and rounds away from zero to 1, while 0.00015 s multiplies out just
    // below 1.5 and also gives 1. 1e15 s would be 1e19 ticks, above the maximum of about 9.2e18.
    const Case cases[] = {
        {1.5, 15000},       {0.0001, 1},          {0.123456, 1235},   {-0.123456, -1235},
        {0.00005, 1},       {-0.00005, -1},       {0.000025, 0},      {0.00015, 1},  // 1.4999999999999998
        {0.00025, 3},       {1e15, kMaxUnits},    {-1e15, kMinUnits}, {0.0, 0},
        {-0.0, 0},          {922337203685477.6, kMaxUnits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto units = fixed_from_secs(c.seconds);
        // Ends the test on failure, because dereferencing an expected that holds an error is
        // undefined.
        ASSERT_TRUE(units.has_value());
        EXPECT_EQ(*units, c.expected);
    }
}

TEST(FixedTime, NonFiniteSecondsAreRefused) {
    for (double seconds : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(seconds);
        const auto units = fixed_from_secs(seconds);
        ASSERT_FALSE(units.has_value());
        // Only the prefix is compared, so the test does not depend on how fmt spells the value.
        EXPECT_TRUE(units.error().message.starts_with("Time is not a finite number: "));
    }
}

TEST(FixedTime, FromDuration) {
    EXPECT_EQ(fixed_from_duration(0, 50'000'000), 500);
    EXPECT_EQ(fixed_from_duration(1, 50'000), 10001);  // 10000.500000000002 goes up
    EXPECT_EQ(fixed_from_duration(0, 50'000), 1);      // 0.5 away from zero
    EXPECT_EQ(fixed_from_duration(0, 0), 0);
    // The nanoseconds vanish in a double of about 1.8e19 seconds, and the tick count saturates.
    EXPECT_EQ(fixed_from_duration(std::numeric_limits<std::uint64_t>::max(), 999'999'999), kMaxUnits);
}

TEST(FixedTime, TextForms) {
    struct Case {
        std::int64_t units;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {15000, "1.5s", "15000 (1.5s)"},
        {20000, "2s", "20000 (2s)"},
        {1, "0.0001s", "1 (0.0001s)"},
        {-5, "-0.0005s", "-5 (-0.0005s)"},
        {123456789, "12345.6789s", "123456789 (12345.6789s)"},
        {0, "0s", "0 (0s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        EXPECT_EQ(fmt::format("{}", FixedTime{c.units}), c.display);
        EXPECT_EQ(fmt::format("{:?}", FixedTime{c.units}), c.debug);
        // The caller's width and fill do not change the pattern.
        EXPECT_EQ(fmt::format("{:>30}", FixedTime{c.units}), c.display);
    }
    // Fixed notation even where the shortest form would take an exponent.
    EXPECT_EQ(display_text(FixedTime{kMaxUnits}), "922337203685477.6s");
}

}  // namespace
