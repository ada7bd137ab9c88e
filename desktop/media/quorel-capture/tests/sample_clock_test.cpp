// The microphone's sample clock, driven by a simulated source whose blocks
// are read at times the test chooses: late, in bursts, from a source whose
// rate is off, and across a gap.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "quorel_capture/sample_clock.hpp"

namespace {

using quorel_capture::linux::capture::microphone::SampleClock;
using Kind = SampleClock::Correction::Kind;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000 * kMs;
constexpr std::uint32_t kRate = 48'000;
constexpr std::uint64_t kFrames = 480;  // 10 ms

// A source of 10-ms blocks whose real length is `speed` times the nominal
// one, read `latency` after each block was recorded, or later when the test
// holds the reader up. The stream reports the latency of the last block of
// every read as it is, but at the anchor off by `anchor_error`. Keeps what
// the clock said of every block.
struct Source {
    explicit Source(double speed = 1.0, std::int64_t latency = 5 * kMs) : speed(speed), latency(latency) {}

    // The real end of the next block.
    std::int64_t next_end() const { return recorded + block_length(); }
    std::int64_t block_length() const { return std::llround(10.0 * kMs * speed); }

    // Reads every block recorded up to `now` as the microphone session does:
    // the clock is set once the stream first runs empty, by how long ago the
    // last block read was recorded, and compared at the last block of every
    // read.
    void read_until(std::int64_t now) {
        std::vector<std::int64_t> ends;
        while (next_end() + latency <= now) {
            recorded = next_end();
            ends.push_back(recorded);
        }
        if (ends.empty()) {
            return;
        }
        if (!clock.anchored()) {
            clock.anchor(ends.size() * kFrames, now, now - ends.back() + anchor_error);
        }
        for (std::size_t i = 0; i < ends.size(); ++i) {
            const auto stamp =
                clock.stamp(kFrames, now, i + 1 == ends.size() ? std::optional(now - ends[i]) : std::nullopt);
            times.push_back(stamp.time);
            real_starts.push_back(ends[i] - block_length());
            if (stamp.correction) {
                corrections.push_back(*stamp.correction);
            }
        }
    }
    // The source records nothing for `length`.
    void pause(std::int64_t length) { recorded += length; }

    double speed;
    std::int64_t latency;
    std::int64_t anchor_error = 0;
    std::int64_t recorded = 100 * kSecond;
    SampleClock clock{kRate};
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> real_starts;
    std::vector<SampleClock::Correction> corrections;
};

// Steps between consecutive block times, in nanoseconds.
std::vector<std::int64_t> steps(const std::vector<std::int64_t>& times) {
    std::vector<std::int64_t> result;
    for (std::size_t i = 1; i < times.size(); ++i) {
        result.push_back(times[i] - times[i - 1]);
    }
    return result;
}

TEST(SampleClock, TheClockIsAnchoredOnceAndTheBlocksFollowTheSamples) {
    SampleClock clock(kRate);
    // Three blocks read, the last recorded 30 ms before.
    clock.anchor(3 * kFrames, 50 * kSecond, 30 * kMs);
    // Reads come late, early, bunched, some with the stream's latency (the
    // time since the block's end): the times do not follow them.
    const std::int64_t reads[] = {50 * kSecond, 50 * kSecond, 50 * kSecond, 50 * kSecond + 200 * kMs,
                                  50 * kSecond + 200 * kMs, 50 * kSecond + 15 * kMs};
    const std::optional<std::int64_t> latencies[] = {std::nullopt, std::nullopt, 30 * kMs, std::nullopt, 210 * kMs,
                                                     std::nullopt};
    for (int block = 0; block < 6; ++block) {
        const auto stamp = clock.stamp(kFrames, reads[block], latencies[block]);
        EXPECT_EQ(stamp.time, 50 * kSecond - 60 * kMs + block * 10 * kMs) << block;
        EXPECT_FALSE(stamp.correction) << block;
    }
    // 44.1 kHz blocks of 441 frames are 10 ms each too.
    SampleClock odd(44'100);
    odd.anchor(441, kSecond, 0);
    odd.stamp(441, kSecond, 0);
    EXPECT_EQ(odd.stamp(441, kSecond, std::nullopt).time, kSecond);
}

// Reads held up by up to 300 ms, and a source that sends 2 s at a time: the
// delays are the reader's, not the samples'; nothing is corrected.
TEST(SampleClock, LateAndBurstyReadsChangeNothing) {
    Source late;
    std::int64_t now = late.recorded;
    for (int read = 0; read < 2'000; ++read) {
        now += 10 * kMs + (read % 37 == 0 ? 300 * kMs : (read * 7919) % 20 * kMs);
        late.read_until(now);
    }
    EXPECT_TRUE(late.corrections.empty());
    for (const std::int64_t step : steps(late.times)) {
        ASSERT_EQ(step, 10 * kMs);
    }
    EXPECT_NEAR(static_cast<double>(late.times.back() - late.real_starts.back()), 0, 1e3);

    Source bursts(1.0, 0);
    const std::int64_t end = bursts.recorded + 60 * kSecond;
    for (now = bursts.recorded; now < end;) {
        now += 2 * kSecond;
        bursts.read_until(now);
    }
    EXPECT_TRUE(bursts.corrections.empty());
    for (const std::int64_t step : steps(bursts.times)) {
        ASSERT_EQ(step, 10 * kMs);
    }
}

// A source 0.2 % slow or fast drifts from the monotonic clock by 2 ms a
// second: past the threshold the clock is corrected, in the direction of the
// drift, a little on each block, and then stays with the real times.
TEST(SampleClock, DriftIsCorrectedGraduallyInBothDirections) {
    for (const double speed : {1.002, 0.998}) {
        Source source(speed);
        std::int64_t now = source.recorded;
        for (int read = 0; read < 12'000; ++read) {  // two minutes
            now += 10 * kMs + (read % 13) * kMs / 4;
            source.read_until(now);
        }
        ASSERT_FALSE(source.corrections.empty()) << speed;
        for (const auto& correction : source.corrections) {
            EXPECT_EQ(correction.kind, Kind::Gradual) << speed;
            EXPECT_EQ(correction.nanos > 0, speed > 1) << speed << " " << correction.nanos;
        }
        for (const std::int64_t step : steps(source.times)) {
            ASSERT_NEAR(static_cast<double>(step), 10.0 * kMs, 0.1 * kMs + 1) << speed;
        }
        // Within the threshold and a window's drift of the real start.
        const double error = static_cast<double>(source.times.back() - source.real_starts.back());
        EXPECT_LT(std::abs(error), 35.0 * kMs) << speed;
    }
}

// A source that records nothing for 1.5 s: once that has lasted a fifth of
// a second of reads, a block starts 1.5 s after the one before ends, once;
// the times stay right afterwards. A latency that says so at one read only
// (reported before the stream took in what came) is no gap.
TEST(SampleClock, AGapMovesTheClockOnByItsLengthOnceItLasts) {
    Source source;
    std::int64_t now = source.recorded;
    for (int read = 0; read < 500; ++read) {
        now += 10 * kMs;
        source.read_until(now);
    }
    const std::size_t before_gap = source.times.size();
    source.pause(1'500 * kMs);
    now += 1'500 * kMs;
    for (int read = 0; read < 500; ++read) {
        now += 10 * kMs;
        source.read_until(now);
    }
    ASSERT_EQ(source.corrections.size(), 1u);
    EXPECT_EQ(source.corrections[0].kind, Kind::Gap);
    EXPECT_NEAR(static_cast<double>(source.corrections[0].nanos), 1'500.0 * kMs, 1e3);
    const auto gaps = steps(source.times);
    std::vector<std::size_t> jumps;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        if (gaps[i] != 10 * kMs) {
            jumps.push_back(i);
            EXPECT_NEAR(static_cast<double>(gaps[i]), 1'510.0 * kMs, 1e3);
        }
    }
    ASSERT_EQ(jumps.size(), 1u);
    EXPECT_GE(jumps[0], before_gap);
    EXPECT_LE(jumps[0], before_gap + 21);
    EXPECT_NEAR(static_cast<double>(source.times.back() - source.real_starts.back()), 0, 1e3);

    SampleClock clock(kRate);
    clock.anchor(kFrames, kSecond, 0);
    for (int block = 0; block < 100; ++block) {
        const std::int64_t read = kSecond + block * 10 * kMs;
        // One latency a second short: alone, it would be a gap.
        const std::int64_t latency = block == 40 ? -kSecond : 0;
        EXPECT_FALSE(clock.stamp(kFrames, read, latency).correction) << block;
    }
}

// A source that sends 2 s at once, whose stream ran empty after the first
// 300 ms of its first chunk and reported no latency for the rest then: the
// clock was set 1.7 s late. The next chunk's latency shows it; once that
// lasts, the clock works it off at half of each block's length, so that no
// block starts before the one before, and then keeps time.
TEST(SampleClock, AClockSetLateCatchesUpWithoutAStepBack) {
    SampleClock clock(kRate);
    const std::int64_t chunk = 2 * kSecond;
    // The chunk [0, 2 s) arrives at 2 s, its first 30 blocks alone.
    clock.anchor(30 * kFrames, chunk, 0);
    std::vector<SampleClock::Correction> corrections;
    std::vector<std::int64_t> times;
    for (int index = 1; index < 10; ++index) {
        for (int block = 0; block < 200; ++block) {
            const std::int64_t read = index * chunk + (index == 1 && block < 30 ? 0 : kMs);
            // The chunk read empty: its end was recorded as it arrived.
            const bool empty = block == 199 || (index == 1 && block == 29);
            const auto stamp = clock.stamp(kFrames, read, empty ? std::optional(read - (block + 1) * 10 * kMs -
                                                                                 (index - 1) * chunk)
                                                                : std::nullopt);
            if (stamp.correction) {
                corrections.push_back(*stamp.correction);
                // Decided at the end of the second chunk, once it lasted.
                EXPECT_EQ(index * 1000 + block, 2199);
            }
            times.push_back(stamp.time);
        }
    }
    ASSERT_EQ(corrections.size(), 1u);
    EXPECT_EQ(corrections[0].kind, Kind::Ahead);
    EXPECT_EQ(corrections[0].nanos, -1'700 * kMs);
    for (const std::int64_t step : steps(times)) {
        ASSERT_GE(step, 5 * kMs);
        ASSERT_LE(step, 10 * kMs);
    }
    // 340 blocks of the third chunk at half their length; the last block
    // read is the 1,800th: it began 17.99 s in.
    EXPECT_EQ(times[400] - times[399], 5 * kMs);
    EXPECT_EQ(times[740] - times[739], 10 * kMs);
    EXPECT_EQ(times.back(), 17'990 * kMs);
}

// Whatever the clock corrects, and however it is read, a block starts after
// the one before it, and the clock ends up with the real times.
TEST(SampleClock, EveryCorrectionKeepsTheBlocksInOrder) {
    struct Case {
        const char* name;
        double speed;
        // Off at the anchor: negative sets the clock late.
        std::int64_t anchor_error;
        // Nothing recorded for this long, 5 s in.
        std::int64_t pause;
        // Between reads.
        std::int64_t spacing;
    };
    const Case cases[] = {
        {"steady", 1.0, 0, 0, 10 * kMs},
        {"chunks of 2 s", 1.0, 0, 0, 2 * kSecond},
        {"fast", 1.002, 0, 0, 10 * kMs},
        {"slow", 0.998, 0, 0, 10 * kMs},
        {"a gap", 1.0, 0, 1'500 * kMs, 10 * kMs},
        {"set 1.7 s late", 1.0, -1'700 * kMs, 0, 10 * kMs},
        {"set 0.8 s early", 1.0, 800 * kMs, 0, 10 * kMs},
        {"set late, in chunks, slow", 0.998, -900 * kMs, 0, 500 * kMs},
    };
    for (const Case& c : cases) {
        Source source(c.speed);
        source.anchor_error = c.anchor_error;
        const std::int64_t start = source.recorded;
        std::int64_t now = start;
        bool paused = c.pause == 0;
        while (now < start + 60 * kSecond) {
            now += c.spacing + (now / kMs) % 7 * kMs;
            if (!paused && now > start + 5 * kSecond) {
                source.pause(c.pause);
                paused = true;
            }
            source.read_until(now);
        }
        for (const std::int64_t step : steps(source.times)) {
            ASSERT_GT(step, 0) << c.name;
        }
        EXPECT_LT(std::abs(static_cast<double>(source.times.back() - source.real_starts.back())), 35.0 * kMs)
            << c.name;
    }
}

}  // namespace
