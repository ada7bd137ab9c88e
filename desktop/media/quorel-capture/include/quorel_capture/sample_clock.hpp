#pragma once

// The times of a microphone's blocks, taken from the samples rather than from
// each read. A read can come late (a busy machine, a source that sends in
// large chunks) and a reading of the clock then says when the block was
// read, not when it was recorded; the samples themselves keep time. The
// clock is anchored once, by the stream's latency at one read: the samples
// read so far end that long before then. Every block starts where the
// samples delivered before it end.
//
// The clock is compared with the monotonic clock at reads that come with
// the stream's latency: the last sample read was then recorded that long
// before the read. The latency counts whatever was recorded and not read
// yet, in the device, on the way and in the stream's buffer, so a source
// that sends in chunks, or a read that comes late, changes nothing. Over a
// window of seconds, when every comparison finds the clock off by more than
// a threshold, in the same direction, the least of them is worked off
// gradually. A difference past the gap threshold that lasts a fifth of a
// second is a gap of the source when the samples are late (it was
// suspended, or data was lost on the way): the clock jumps ahead by it at
// once, so that what follows keeps its time. Samples that are early by as
// much (an anchor taken from a latency reported too short) are worked off
// faster, but still a share of each block: no block ever starts before the
// one before it.
//
// All of it is integer arithmetic: a block's time is the anchor plus the
// exact nanoseconds of the frames delivered before it (counted from the
// anchor, so no block's rounding carries into the next), and corrections are
// whole nanoseconds.

#include <cstdint>
#include <limits>
#include <optional>

namespace quorel_capture::linux::capture::microphone {

class SampleClock {
public:
    struct Settings {
        std::int64_t window_nanos = 2'000'000'000;
        std::int64_t threshold_nanos = 20'000'000;
        std::int64_t gap_nanos = 500'000'000;
        // How long a difference past the gap threshold must last.
        std::int64_t confirm_nanos = 200'000'000;
        // The largest share of a block's length, in thousandths, by which a
        // gradual correction moves its time. Integers, like every time of the
        // clock: a block's step is worked out exactly, not rounded from a
        // product of floating-point numbers.
        std::int64_t slew_per_mille = 10;
        // The same for a correction of samples that came early by more than
        // the gap threshold: below 1000, so that the blocks stay in order.
        std::int64_t catch_up_per_mille = 500;
    };

    struct Correction {
        // Gradual: a drift worked off over the following blocks. Gap: the
        // source sent nothing for a while; the next block starts later by
        // as much. Ahead: the blocks were stamped late by more than the gap
        // threshold; the following blocks work it off at the catch-up share.
        enum class Kind { Gradual, Gap, Ahead };
        Kind kind;
        // Positive moves the later blocks later.
        std::int64_t nanos;
    };

    struct Stamp {
        // Monotonic nanoseconds of the block's first frame.
        std::int64_t time;
        // Set on the block at which a correction was decided.
        std::optional<Correction> correction;
    };

    explicit SampleClock(std::uint32_t sample_rate) : SampleClock(sample_rate, Settings{}) {}
    SampleClock(std::uint32_t sample_rate, Settings settings) : rate_(sample_rate), settings_(settings) {}

    // Sets the clock: the next `frames` frames to be stamped end `latency`
    // nanoseconds before `now` (monotonic nanoseconds).
    void anchor(std::uint64_t frames, std::int64_t now, std::int64_t latency);

    // The time of the next block, of `frames` frames, read at `now`. With
    // `latency`, the block's last frame was recorded that long before `now`,
    // as the stream says: the clock compares itself with that.
    Stamp stamp(std::uint64_t frames, std::int64_t now, std::optional<std::int64_t> latency);

    bool anchored() const { return anchored_; }
    // Nanoseconds of correction decided but not yet applied.
    std::int64_t pending_nanos() const { return pending_; }

private:
    std::int64_t nanos_of(std::uint64_t frames) const;
    void restart_window(std::int64_t now);

    std::uint32_t rate_;
    Settings settings_;
    bool anchored_ = false;
    std::int64_t anchor_ = 0;
    std::uint64_t delivered_ = 0;
    // Applied so far, and still to apply; `catching_up_` while what is
    // still to apply goes at the catch-up share.
    std::int64_t offset_ = 0;
    std::int64_t pending_ = 0;
    bool catching_up_ = false;
    // A difference past the gap threshold, since when, and the least of it.
    std::optional<std::int64_t> jump_since_;
    bool jump_later_ = false;
    std::int64_t jump_ = 0;
    // The window's comparisons: the least and the greatest difference.
    std::int64_t window_start_ = 0;
    std::int64_t window_low_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t window_high_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace quorel_capture::linux::capture::microphone
