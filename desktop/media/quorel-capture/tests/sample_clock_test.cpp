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
// one, read `latency` after each block was recorded, plus `delay` when the
// test holds the reader up. Keeps what the clock said of every block.
struct Source {
    explicit Source(double speed = 1.0, std::int64_t latency = 5 * kMs) : speed(speed), latency(latency) {}

    // The real end of the next block.
    std::int64_t next_end() const { return recorded + block_length(); }
    std::int64_t block_length() const { return std::llround(10.0 * kMs * speed); }

    // Reads every block recorded up to `now`, the last one drained.
    void read_until(std::int64_t now) {
        while (next_end() + latency <= now) {
            recorded = next_end();
            const bool drained = next_end() + latency > now;
            // How long ago the block's last frame was recorded.
            const auto stamp = clock.stamp(kFrames, now, now - recorded, drained);
            times.push_back(stamp.time);
            real_starts.push_back(recorded - block_length());
            if (stamp.correction) {
                corrections.push_back(*stamp.correction);
            }
        }
    }
    // The source records nothing for `length`.
    void pause(std::int64_t length) { recorded += length; }

    double speed;
    std::int64_t latency;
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

TEST(SampleClock, TheFirstBlockIsAnchoredOnceAndTheRestFollowTheSamples) {
    SampleClock clock(kRate);
    // Read 30 ms after its last frame was recorded.
    EXPECT_EQ(clock.stamp(kFrames, 50 * kSecond, 30 * kMs, true).time, 50 * kSecond - 40 * kMs);
    // Later reads come late, early, bunched: the times do not follow them.
    const std::int64_t reads[] = {50 * kSecond + 200 * kMs, 50 * kSecond + 200 * kMs, 50 * kSecond + 201 * kMs,
                                  50 * kSecond + 15 * kMs};
    for (int block = 1; block <= 4; ++block) {
        const auto stamp = clock.stamp(kFrames, reads[block - 1], 900 * kMs, block == 3);
        EXPECT_EQ(stamp.time, 50 * kSecond - 40 * kMs + block * 10 * kMs) << block;
        EXPECT_FALSE(stamp.correction) << block;
    }
    // 44.1 kHz blocks of 441 frames are 10 ms each too.
    SampleClock odd(44'100);
    odd.stamp(441, kSecond, 0, true);
    EXPECT_EQ(odd.stamp(441, kSecond, 0, true).time, kSecond);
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

// A source that records nothing for 1.5 s: the block after the gap starts
// 1.5 s after the one before ends, once; the times stay right afterwards.
TEST(SampleClock, AGapMovesTheClockOnByItsLengthAtOnce) {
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
    // The gap shows on the block after the one whose read found it.
    const auto gaps = steps(source.times);
    EXPECT_NEAR(static_cast<double>(gaps[before_gap]), 1'510.0 * kMs, 1e3);
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        if (i != before_gap) {
            ASSERT_EQ(gaps[i], 10 * kMs) << i;
        }
    }
    EXPECT_NEAR(static_cast<double>(source.times.back() - source.real_starts.back()), 0, 1e3);
}

}  // namespace
