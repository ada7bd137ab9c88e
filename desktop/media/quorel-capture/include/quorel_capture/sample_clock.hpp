#pragma once

// The times of a microphone's blocks, taken from the samples rather than from
// each read. A read can come late (a busy machine, a source that sends in
// large chunks) and a reading of the clock then says when the block was
// read, not when it was recorded; the samples themselves keep time. The
// clock is anchored once, at the first moment the stream has been read
// empty: the samples read so far end the stream's latency before then.
// Every block starts where the samples delivered before it end.
//
// The clock is compared with the monotonic clock whenever the stream has
// been read empty: how long ago the last sample read was recorded is then
// the stream's own delay, which the anchor sets as the baseline. Over a
// window of seconds the least delay seen is the one closest to the truth;
// when it has moved from the baseline by more than a threshold, the
// difference is worked off gradually, in either direction. Data that still
// ends more than the gap threshold too early once the stream is empty, for
// a fifth of a second, is a gap of the source (it was suspended, or data was
// lost on the way): the clock jumps ahead by it at once, so that what
// follows keeps its time. Data that is read as much sooner after its
// recording than at the anchor (the anchor was set in the middle of a chunk,
// or by a latency reported too long) makes the clock step back at once.

#include <cstdint>
#include <limits>
#include <optional>

namespace quorel_capture::linux::capture::microphone {

class SampleClock {
public:
    struct Settings {
        std::int64_t window_nanos = 4'000'000'000;
        std::int64_t threshold_nanos = 20'000'000;
        std::int64_t gap_nanos = 500'000'000;
        // How long a difference past the gap threshold must last.
        std::int64_t confirm_nanos = 200'000'000;
        // The largest share of a block's length by which a gradual
        // correction moves its time.
        double slew = 0.01;
    };

    struct Correction {
        // Gradual: a drift worked off over the following blocks. Gap: the
        // source sent nothing for a while; the next block starts later by
        // as much. Ahead: the anchor was set too early; the next block
        // starts earlier by as much.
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

    // The time of the next block, of `frames` frames, read at `now`;
    // `drained` says no whole block was left to read after it.
    Stamp stamp(std::uint64_t frames, std::int64_t now, bool drained);

    bool anchored() const { return anchored_; }
    // Nanoseconds of correction decided but not yet applied.
    std::int64_t pending_nanos() const { return pending_; }

private:
    std::int64_t nanos_of(std::uint64_t frames) const;

    std::uint32_t rate_;
    Settings settings_;
    bool anchored_ = false;
    std::int64_t anchor_ = 0;
    std::uint64_t delivered_ = 0;
    // Applied so far, and still to apply gradually.
    std::int64_t offset_ = 0;
    std::int64_t pending_ = 0;
    // How long after its recording the last sample read is read once the
    // stream is empty, as the anchor found it.
    std::int64_t baseline_ = 0;
    // A difference past the gap threshold, since when, and the least of it.
    std::optional<std::int64_t> jump_since_;
    bool jump_later_ = false;
    std::int64_t jump_ = 0;
    std::int64_t window_start_ = 0;
    std::int64_t window_least_ = std::numeric_limits<std::int64_t>::max();
};

}  // namespace quorel_capture::linux::capture::microphone
