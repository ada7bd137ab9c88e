/*
 * Checks the conversions between ticks, of which 10'000 make a second, and frame or sample
 * indices, seconds and media timestamps, as well as the saturating arithmetic on ticks. Tables pin
 * down single values and the ends of the 64-bit range, while sweeps over negative and positive
 * frames check that the functions agree with each other. SCOPED_TRACE names the failing row or
 * rate.
 */
#include "quorel_time/ticks.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using quorel_time::Rate;
using quorel_time::Ticks;

// A frame lasts 333.67 ticks at this rate, so most starts fall between ticks; 30 frames take
// exactly 10'010.
constexpr Rate kNtsc{30'000, 1'001};

// The index is t * rate / 10'000 rounded down: at 30 fps tick 333 gives 9'990 / 10'000, so 0, and
// tick 334 gives 10'020 / 10'000, so 1. The negative rows tell rounding down from truncation: tick
// -1 at 48'000 is -4.8 and must give -5, not -4.
TEST(Ticks, IndexAtIsTheLastStartAtOrBefore) {
    struct Case {
        Ticks t;
        Rate rate;
        std::int64_t expected;
    };
    const Case cases[] = {
        {{0}, {30}, 0},         {{333}, {30}, 0},       {{334}, {30}, 1},          {{9'999}, {60}, 59},
        {{10'000}, {60}, 60},   {{-1}, {30}, -1},       {{333}, kNtsc, 0},         {{334}, kNtsc, 1},
        {{10'010}, kNtsc, 30},  {{10'009}, kNtsc, 29},  {{1}, {48'000}, 4},        {{-1}, {48'000}, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t.value << " at " << c.rate.num << "/" << c.rate.den);
        EXPECT_EQ(quorel_time::index_at(c.t, c.rate), c.expected);
    }
}

// Every frame shows from its start on, and the first frame from a time is
// the one a cut there first shows in.
TEST(Ticks, StartsAndFirstIndicesFollowTheOneRule) {
    for (const Rate rate : {Rate{24}, Rate{25}, Rate{30}, Rate{60}, kNtsc, Rate{60'000, 1'001}}) {
        SCOPED_TRACE(rate.num);
        for (std::int64_t frame = -200; frame < 2'000; ++frame) {
            const Ticks start = quorel_time::start_of(frame, rate);
            ASSERT_EQ(quorel_time::index_at(start, rate), frame);
            // The tick just before still belongs to the previous frame, which proves that start is
            // the earliest tick of its frame. At 30 fps frame 1 starts at 334, the round-up of
            // 333.33.
            ASSERT_EQ(quorel_time::index_at(start - Ticks{1}, rate), frame - 1);
        }
        for (std::int64_t t = -2'000; t < 40'000; ++t) {
            // The two checks pin the result from both sides: this frame starts at or after t, and
            // the one before it starts earlier. At 30 fps tick 0 gives frame 0, while tick 1
            // already gives frame 1.
            const std::int64_t first = quorel_time::first_index_from({t}, rate);
            ASSERT_GE(quorel_time::start_of(first, rate), Ticks{t});
            ASSERT_LT(quorel_time::start_of(first - 1, rate), Ticks{t});
        }
    }
}

// The ticks of the infinities give the ends of the index range.
TEST(Ticks, TheEndsOfTheRangeStayInIt) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        Ticks t;
        Rate rate;
        std::int64_t expected;
    };
    // One tick is only 0.006 of a frame at 60 fps, so kMin and kMin + 1 share a result. With a
    // rate of kMax the true index lies far outside 64 bits, and the result has to clamp to the end
    // on its own side.
    const Case cases[] = {
        {{kMin}, {60}, -55'340'232'221'128'654},  // floor((-2^63 - 1) * 60 / 10000) + 1
        {{kMin + 1}, {60}, -55'340'232'221'128'654},
        {{kMax}, {60}, 55'340'232'221'128'655},
        {{kMin}, {1}, -922'337'203'685'477},
        {{kMax}, {kMax}, kMax},
        {{kMin}, {kMax}, kMin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t.value << " at " << c.rate.num);
        EXPECT_EQ(quorel_time::first_index_from(c.t, c.rate), c.expected);
    }
}

TEST(Ticks, SamplesAreCountedFromTheirExactStarts) {
    struct Case {
        Ticks t;
        std::int64_t expected;
    };
    // 4.8 samples a tick: 0.05 s holds 2400 of them, 1 tick the first 5.
    for (const Case& c : {Case{{500}, 2'400}, Case{{1}, 5}, Case{{0}, 0}, Case{{-1}, -4}, Case{{10'000}, 48'000}}) {
        SCOPED_TRACE(c.t.value);
        // The count is t * 4.8 rounded up, so a sample that starts exactly on t is left out and
        // tick 0 gives 0. For tick -1, -4.8 rounds up to -4, one past sample -5, the last to start
        // before it.
        EXPECT_EQ(quorel_time::count_before(c.t, {48'000}), c.expected);
    }
}

// A frame of a 30 fps file stamped k/30 s (here on a 1/15360 s time base)
// starts where the timeline's frame k does.
TEST(Ticks, MediaTimestampsStartOnTheSameTick) {
    for (std::int64_t frame = -30; frame < 3'000; ++frame) {
        // 512 / 15'360 is 1/30, and both sides round up: frame 1 is 333.33 ticks on either path
        // and becomes 334.
        ASSERT_EQ(quorel_time::first_tick_of({frame * 512, 15'360}), quorel_time::start_of(frame, {30}));
    }
    // A timescale of 0 yields tick 0 instead of a division by zero.
    EXPECT_EQ(quorel_time::first_tick_of({1, 0}), Ticks{});
}

// Seconds round to the nearest tick, halves away from zero: 1.23456 s is 12'345.6 ticks and gives
// 12'346, and -0.00016 s is -1.6 and gives -2. NaN becomes 0, and values beyond the range stop at
// its ends.
TEST(Ticks, SecondsOnTheGrid) {
    struct Case {
        double seconds;
        std::int64_t expected;
    };
    const Case cases[] = {
        {0.0, 0},
        {1.5, 15'000},
        {0.1 + 0.2, 3'000},  // 0.30000000000000004
        {1.23456, 12'346},
        {-0.00016, -2},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(quorel_time::ticks_from_seconds(c.seconds).value, c.expected);
    }
    EXPECT_DOUBLE_EQ(quorel_time::seconds({12'345}), 1.2345);
    using namespace quorel_time::literals;
    // Evaluated at compile time. The sum is exact because the literals are whole ticks, 1'000 +
    // 2'000 = 3'000, although 0.1 + 0.2 differs from 0.3 as doubles.
    static_assert(0.4_s == Ticks{4'000} && 2_s == Ticks{20'000} && -0.0001_s == Ticks{-1} && 0.1_s + 0.2_s == 0.3_s);
}

}  // namespace

// Sums and differences at the ends of the range stay there: a time that came
// in as -1e300 s meets the preview's bounds without overflowing.
TEST(Ticks, ArithmeticSaturatesAtTheEndsOfTheRange) {
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        Ticks a;
        char op;
        Ticks b;
        Ticks expected;
    };
    // Extreme operands alone must not clamp: kLowest - kLowest is exactly 0 and kLowest + kHighest
    // is -1. By contrast 0 - kLowest is 2^63, one more than kHighest, and has to saturate.
    const Case cases[] = {
        {{kLowest}, '-', {1'000}, {kLowest}},     {{kLowest}, '+', {-1}, {kLowest}},
        {{kHighest}, '+', {2'000}, {kHighest}},   {{kHighest}, '-', {-1}, {kHighest}},
        {{kLowest}, '-', {kLowest}, {0}},         {{0}, '-', {kLowest}, {kHighest}},
        {{kHighest}, '-', {kLowest}, {kHighest}}, {{kLowest}, '-', {kHighest}, {kLowest}},
        {{kLowest + 5}, '-', {4}, {kLowest + 1}}, {{kHighest - 5}, '+', {4}, {kHighest - 1}},
        {{-7}, '+', {3}, {-4}},                   {{kLowest}, '+', {kHighest}, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.value << ' ' << c.op << ' ' << c.b.value);
        EXPECT_EQ(c.op == '+' ? c.a + c.b : c.a - c.b, c.expected);
        if (c.op == '+') {
            Ticks sum = c.a;
            sum += c.b;
            EXPECT_EQ(sum, c.expected);
        }
    }
    // The signed range has one more negative value than positive ones, so negating kLowest
    // saturates while negating kHighest is exact.
    EXPECT_EQ(-Ticks{kLowest}, Ticks{kHighest});
    EXPECT_EQ(-Ticks{kHighest}, Ticks{kLowest + 1});
    EXPECT_EQ(quorel_time::ticks_from_seconds(-1e300) - Ticks{1'000}, Ticks{kLowest});
}
