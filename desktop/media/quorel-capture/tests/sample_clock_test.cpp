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

    // Reads every block recorded up to `now`, the last one drained, as the
    // microphone session does: the clock is set once the stream first runs
    // empty, by how long ago the last block read was recorded.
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
            clock.anchor(ends.size() * kFrames, now, now - ends.back());
        }
        for (std::size_t i = 0; i < ends.size(); ++i) {
            const auto stamp = clock.stamp(kFrames, now, i + 1 == ends.size());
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
    // Reads come late, early, bunched: the times do not follow them.
    const std::int64_t reads[] = {50 * kSecond, 50 * kSecond, 50 * kSecond, 50 * kSecond + 200 * kMs,
                                  50 * kSecond + 200 * kMs, 50 * kSecond + 15 * kMs};
    for (int block = 0; block < 6; ++block) {
        const auto stamp = clock.stamp(kFrames, reads[block], block == 2 || block == 4);
        EXPECT_EQ(stamp.time, 50 * kSecond - 60 * kMs + block * 10 * kMs) << block;
        EXPECT_FALSE(stamp.correction) << block;
    }
    // 44.1 kHz blocks of 441 frames are 10 ms each too.
    SampleClock odd(44'100);
    odd.anchor(441, kSecond, 0);
    odd.stamp(441, kSecond, true);
    EXPECT_EQ(odd.stamp(441, kSecond, true).time, kSecond);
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
// the times stay right afterwards. A chunk that comes in two parts, read
// empty between them, is no gap.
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

    SampleClock chunks(kRate);
    chunks.anchor(200 * kFrames, 2 * kSecond, 0);
    for (int block = 0; block < 200; ++block) {
        chunks.stamp(kFrames, 2 * kSecond, block == 199);
    }
    // The next chunk's first block read alone, at first.
    EXPECT_FALSE(chunks.stamp(kFrames, 4 * kSecond, true).correction);
    for (int block = 1; block < 200; ++block) {
        EXPECT_FALSE(chunks.stamp(kFrames, 4 * kSecond + kMs, block == 199).correction) << block;
    }
}

// A source that sends 2 s at once, whose stream ran empty after the first
// 300 ms of its first chunk: the clock was set as if those 300 ms ended
// then, 1.7 s late. Once the rest of the chunk is read the samples would
// have been recorded after they were read; when the next chunk finds the
// same, the clock steps back, once, and keeps time from then on.
TEST(SampleClock, AClockSetInTheMiddleOfAChunkStepsBackOnce) {
    SampleClock clock(kRate);
    const std::int64_t chunk = 2 * kSecond;
    // The chunk [0, 2 s) arrives at 2 s, its first 30 blocks alone.
    clock.anchor(30 * kFrames, chunk, 0);
    std::optional<SampleClock::Correction> correction;
    std::int64_t last = 0;
    for (int block = 0; block < 200; ++block) {
        const auto stamp = clock.stamp(kFrames, chunk + (block < 30 ? 0 : kMs), block == 29 || block == 199);
        if (stamp.correction) {
            EXPECT_FALSE(correction) << block;
            correction = stamp.correction;
        }
        last = stamp.time;
    }
    EXPECT_FALSE(correction);
    // It steps back at the end of the next chunk, once that has confirmed it.
    for (int index = 2; index < 10; ++index) {
        for (int block = 0; block < 200; ++block) {
            const auto stamp = clock.stamp(kFrames, index * chunk + kMs, block == 199);
            if (stamp.correction) {
                EXPECT_FALSE(correction) << index << " " << block;
                correction = stamp.correction;
                EXPECT_EQ(index * 1000 + block, 2199);
            }
            EXPECT_EQ(stamp.time - last, index == 3 && block == 0 ? 10 * kMs - 1'699 * kMs : 10 * kMs);
            last = stamp.time;
        }
    }
    ASSERT_TRUE(correction);
    EXPECT_EQ(correction->kind, Kind::Ahead);
    EXPECT_EQ(correction->nanos, -1'699 * kMs);
    // The last block read is the 1,800th: it began 17.99 s in; the clock
    // keeps the millisecond by which the chunk was read late when it stepped.
    EXPECT_EQ(last, 17'991 * kMs);
}

}  // namespace
