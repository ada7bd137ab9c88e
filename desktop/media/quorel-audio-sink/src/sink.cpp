/*
 * Opens an audio output stream in the preferred configuration a device offers and feeds it from a
 * queue, timed against a media clock. Opening settles format, channels and rate, then gives the
 * stream a callback for the chosen sample type. A written block is noted in the play timing before
 * it enters the queue; the callback then asks that timing how much to hold, how much to drop, and
 * reports the silence it had to add. Writer, clock and callback share the timing's state under one
 * mutex.
 */
#include "quorel_audio_sink/sink.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>

#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_audio_sink::sink {

namespace {

AudioError output_error(const output::OutputError& error) { return AudioError{error.description, std::nullopt}; }

// One pass of the search: the range's channel count and a rate it must
// contain, when given; without a rate the range's maximum is taken.
struct Pass {
    std::optional<std::uint16_t> channels;
    std::optional<std::uint32_t> rate;
};
// Earlier entries win. A mono range with 44100 beats a stereo one fixed at 96000, which matches
// only at the fifth entry; the last accepts any range.
constexpr Pass kPasses[] = {
    {2, 44100}, {2, 48000}, {1, 44100}, {1, 48000}, {2, std::nullopt},
    {1, std::nullopt}, {std::nullopt, 44100}, {std::nullopt, 48000}, {std::nullopt, std::nullopt},
};

// x scaled by 2^(bits-1) in single precision, limited to the signed range and
// truncated toward zero.
template <class Signed>
Signed scale_signed(float value) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) {
        return 0;
    }
    // For 8 bits this is 127 + 1 = 128, so 0.5 gives 64 and 1.0 is limited to 127. For 32 bits the
    // maximum already rounds up to 2^31 as a float, and adding 1 leaves it there.
    constexpr float kScale = static_cast<float>(std::numeric_limits<Signed>::max()) + 1.0f;
    const float scaled = value * kScale;
    // The limits of 32 and 64 bits are no floats: compare with 2^(bits-1).
    if (scaled >= kScale) {
        return std::numeric_limits<Signed>::max();
    }
    if (scaled <= -kScale) {
        return std::numeric_limits<Signed>::min();
    }
    return static_cast<Signed>(scaled);
}

// The callback owns its state and is mutable because write_output may grow the scratch buffer in
// it.
template <class T>
output::DataCallback data_callback(OutputCallbackState state) {
    return [state = std::move(state)](std::span<std::byte> bytes,
                                      std::optional<std::chrono::microseconds> delay) mutable {
        write_output<T>(state, std::span<T>(reinterpret_cast<T*>(bytes.data()), bytes.size() / sizeof(T)), delay);
    };
}

output::DataCallback data_callback_for(OutputSampleFormat format, OutputCallbackState state) {
    switch (format) {
        case OutputSampleFormat::I8: return data_callback<std::int8_t>(std::move(state));
        case OutputSampleFormat::I16: return data_callback<std::int16_t>(std::move(state));
        case OutputSampleFormat::I32: return data_callback<std::int32_t>(std::move(state));
        case OutputSampleFormat::I64: return data_callback<std::int64_t>(std::move(state));
        case OutputSampleFormat::U8: return data_callback<std::uint8_t>(std::move(state));
        case OutputSampleFormat::U16: return data_callback<std::uint16_t>(std::move(state));
        case OutputSampleFormat::U32: return data_callback<std::uint32_t>(std::move(state));
        case OutputSampleFormat::U64: return data_callback<std::uint64_t>(std::move(state));
        case OutputSampleFormat::F32: return data_callback<float>(std::move(state));
        case OutputSampleFormat::F64: return data_callback<double>(std::move(state));
    }
    return data_callback<float>(std::move(state));
}

}  // namespace

template <class T>
T convert_value(float value) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else if constexpr (std::is_signed_v<T>) {
        return scale_signed<T>(value);
    } else {
        // Adding the offset modulo 2^bits inverts the top bit.
        using Signed = std::make_signed_t<T>;
        // For 8 bits 0.0 becomes 0 ^ 128 = 128, 0.5 becomes 64 ^ 128 = 192, and -1.0, held as
        // 0x80, becomes 0.
        return static_cast<T>(static_cast<T>(scale_signed<Signed>(value)) ^
                              (T{1} << (std::numeric_limits<T>::digits - 1)));
    }
}

template <class T>
T silence_value() {
    // Zero bytes would not do for unsigned types, where silence is the midpoint: 128 for 8 bits.
    return convert_value<T>(0.0f);
}

template <class T>
void write_output(OutputCallbackState& state, std::span<T> out, std::optional<std::chrono::microseconds> delay) {
    // Silence goes in first, so a hold, an empty queue or a read error leaves no stale data in
    // what is not overwritten.
    std::fill(out.begin(), out.end(), silence_value<T>());
    if (state.scratch.size() < out.size()) {
        state.scratch.assign(out.size(), 0.0f);
    }
    const std::size_t channels = state.timing ? std::max<std::size_t>(state.timing->channels(), 1) : 1;
    // When hold claims the whole buffer the loop does not run, and the queued sound waits unread
    // for a later call.
    std::size_t filled = state.timing ? state.timing->hold(out.size() / channels, delay) * channels : 0;
    while (filled < out.size()) {
        auto count = state.buffer.read_blocking(std::span<float>(state.scratch).first(out.size() - filled));
        if (!count) {
            quorel_log::error(kTarget, "error while reading samples for audio playback: {}", count.error().message);
            return;
        }
        if (*count == 0) {
            break;
        }
        // PlayTiming counts frames, the loop samples. If 8 stereo samples are read and 3 frames
        // dropped, skipped is 6, two samples land at out[filled], and the loop reads again to fill
        // the gap.
        const std::size_t skipped = state.timing ? state.timing->repay(*count / channels) * channels : 0;
        for (std::size_t i = skipped; i < *count; ++i) {
            out[filled + i - skipped] = convert_value<T>(state.scratch[i]);
        }
        filled += *count - skipped;
        // A read that dropped nothing took all that was queued or filled
        // the buffer.
        if (skipped == 0) {
            break;
        }
    }
    // Only the silence after the sound is reported; frames held at the front are already within
    // filled.
    if (state.timing && filled < out.size()) {
        state.timing->padded((out.size() - filled) / channels);
    }
}

#define QUOREL_AUDIO_SINK_FORMAT(T)                 \
    template T convert_value<T>(float);             \
    template T silence_value<T>();                  \
    template void write_output<T>(OutputCallbackState&, std::span<T>, std::optional<std::chrono::microseconds>);
QUOREL_AUDIO_SINK_FORMAT(std::int8_t)
QUOREL_AUDIO_SINK_FORMAT(std::int16_t)
QUOREL_AUDIO_SINK_FORMAT(std::int32_t)
QUOREL_AUDIO_SINK_FORMAT(std::int64_t)
QUOREL_AUDIO_SINK_FORMAT(std::uint8_t)
QUOREL_AUDIO_SINK_FORMAT(std::uint16_t)
QUOREL_AUDIO_SINK_FORMAT(std::uint32_t)
QUOREL_AUDIO_SINK_FORMAT(std::uint64_t)
QUOREL_AUDIO_SINK_FORMAT(float)
QUOREL_AUDIO_SINK_FORMAT(double)
#undef QUOREL_AUDIO_SINK_FORMAT

void PlayTiming::wrote(const quorel_sample::AudioSample& block) {
    const quorel_time::Time time = block.time();
    const double start = time.timescale > 0 ? static_cast<double>(time.value) / time.timescale : 0.0;
    const double length =
        block.sample_rate() > 0 ? static_cast<double>(block.samples()) / block.sample_rate() : 0.0;
    const double rate = sample_rate_;
    std::lock_guard lock(mutex_);
    bool begins = !next_time_;
    if (next_time_) {
        const double gap = start - *next_time_;
        if (std::abs(gap) > kJoinTolerance) {
            // Silence already played can stand in for a forward jump. With 4800 frames owed at 48
            // kHz (0.1 s), a jump of 0.05 s continues the run and cuts the debt by 2400. A longer
            // jump, or a backward one past the tolerance, starts a new run.
            if (gap > 0 && gap <= static_cast<double>(owed_) / rate + kJoinTolerance) {
                owed_ -= std::min(owed_, static_cast<std::uint64_t>(std::llround(gap * rate)));
            } else {
                owed_ = 0;
                sounding_ = false;
                begins = true;
            }
        }
    }
    if (begins) {
        begin_run(start);
    }
    // A debt past kMaxOwed seconds is dropped whole, so no sound is skipped to make up for it.
    if (static_cast<double>(owed_) > kMaxOwed * rate) {
        owed_ = 0;
    }
    next_time_ = start + length;
}

// Called with mutex_ held; it takes no lock itself. If no clock reading has come yet, run_start_
// stays empty and hold lets the sound start at once.
void PlayTiming::begin_run(double start) {
    late_ = 0;
    due_.reset();
    run_start_.reset();
    if (clock_) {
        run_start_ = RunStart{start, std::chrono::steady_clock::now()};
    }
}

// Forgets the run and its debt but keeps clock_, so the next block begins a run that the clock can
// still place.
void PlayTiming::restart() {
    std::lock_guard lock(mutex_);
    owed_ = 0;
    sounding_ = false;
    next_time_.reset();
    due_.reset();
    run_start_.reset();
    late_ = 0;
}

void PlayTiming::clock_at(double time) {
    // Read before the lock, so time spent waiting for the mutex does not shift the reading.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    clock_ = time;
    if (run_start_) {
        // A reading reaches the writer a moment after the clock was read,
        // never before: the earliest-placing one is kept.
        // A clock a day or more away from the run's start (a preview sought
        // to the end of the timeline's range) places it no differently from
        // one a day away, and keeps the sum within the clock's range.
        const double lead = std::clamp(run_start_->time - time, -kLongestLead, kLongestLead);
        // A run starting at 10.0 with the clock at 9.8 is due 0.2 s from now; a clock already at
        // 10.1 makes it due 0.1 s ago.
        const auto due = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(lead));
        due_ = due_ ? std::min(*due_, due) : due;
    }
}

// Returns the frames of silence to put ahead of the run's sound. A run is placed once: that clears
// run_start_, after which this returns 0 and clock readings leave due_ alone.
std::uint64_t PlayTiming::hold(std::uint64_t frames, std::optional<std::chrono::microseconds> delay) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (!run_start_) {
        return 0;
    }
    if (!due_) {
        // The run's sound is ahead of its clock: it waits for the reading
        // that places it, but not for a clock that does not come.
        if (now - run_start_->written < kClockWait) {
            return frames;
        }
        run_start_.reset();
        return 0;
    }
    if (!delay) {
        run_start_.reset();
        due_.reset();
        return 0;
    }
    // Positive when this buffer would be heard before the sound is due. At 48 kHz with 480 frames,
    // 0.02 s is 960 frames and holds the whole buffer, 0.005 s holds 240, and -0.005 s sets late_
    // to 240 for repay to drop.
    const double early = std::chrono::duration<double>(*due_ - (now + *delay)).count();
    const auto lead = static_cast<std::uint64_t>(std::llround(std::abs(early) * sample_rate_));
    // Not yet due within this buffer: later readings may place it better.
    if (early > 0 && lead >= frames) {
        return frames;
    }
    run_start_.reset();
    due_.reset();
    if (early > 0) {
        return lead;
    }
    late_ = lead;
    return 0;
}

// Returns how many frames to drop from the front of a read. With 100 late, 1000 owed, 300 kept and
// 480 read, 100 go for the late start and min(700, 380) = 380 for the debt, leaving 620 owed.
std::uint64_t PlayTiming::repay(std::uint64_t frames) {
    std::lock_guard lock(mutex_);
    sounding_ = true;
    // A late start is dropped whole: it can no longer be heard in time.
    const std::uint64_t late = std::min(late_, frames);
    late_ -= late;
    const auto kept = static_cast<std::uint64_t>(kKeptLate * sample_rate_);
    if (owed_ <= kept) {
        return late;
    }
    const std::uint64_t repaid = std::min(owed_ - kept, frames - late);
    owed_ -= repaid;
    return late + repaid;
}

void PlayTiming::padded(std::uint64_t frames) {
    std::lock_guard lock(mutex_);
    // Silence before the run's first sound delays nothing, so it is not counted as debt.
    if (sounding_) {
        owed_ += frames;
    }
}

std::uint64_t PlayTiming::owed() const {
    std::lock_guard lock(mutex_);
    return owed_;
}

void on_stream_error(const output::OutputError& error) {
    quorel_log::error(kTarget, "Error building output sound stream: {}", error.description);
}

// An empty optional means no pass matched, which is not an error. Within a pass the first matching
// range in the device's order wins, even if a later one reaches a higher rate.
std::expected<std::optional<OutputConfig>, AudioError> select_config(const OutputDevice& device,
                                                                     OutputSampleFormat format) {
    for (const Pass& pass : kPasses) {
        auto ranges = device.supported_output_configs();
        if (!ranges) {
            return std::unexpected(output_error(ranges.error()));
        }
        for (const auto& range : *ranges) {
            if (range.sample_format != format || (pass.channels && range.channels != *pass.channels) ||
                (pass.rate && (*pass.rate < range.min_sample_rate || *pass.rate > range.max_sample_rate))) {
                continue;
            }
            return OutputConfig{range.channels, pass.rate.value_or(range.max_sample_rate)};
        }
    }
    return std::nullopt;
}

std::expected<ChosenOutput, AudioError> choose_output(const OutputDevice& device) {
    // All passes run for one format before the next is tried, so a poor match in an earlier format
    // beats a perfect one in a later.
    for (OutputSampleFormat format : kFormatOrder) {
        auto config = TRY(select_config(device, format));
        if (config) {
            return ChosenOutput{*config, format};
        }
    }
    quorel_log::warn(kTarget, "No suitable audio output configuration found. Dumping supported configs:");
    auto ranges = device.supported_output_configs();
    if (!ranges) {
        return std::unexpected(output_error(ranges.error()));
    }
    for (const auto& range : *ranges) {
        quorel_log::warn(kTarget, "Supported config: {}", range.text());
    }
    return std::unexpected(AudioError{"No suitable audio output configuration found", std::nullopt});
}

std::expected<AudioSink, AudioError> AudioSink::create() {
    auto device = output::default_output_device();
    if (!device) {
        return std::unexpected(AudioError{"Default output device is not available", std::nullopt});
    }
    return open(std::move(device));
}

std::expected<AudioSink, AudioError> AudioSink::open(std::unique_ptr<OutputDevice> device) {
    auto chosen = TRY(choose_output(*device));
    quorel_log::info(kTarget, "Using audio output configuration: {} with format: {}", chosen.config.text(),
                     output::format_name(chosen.format));
    quorel_audio_buffer::AudioBuffer buffer(chosen.config.sample_rate, chosen.config.channels);
    // The stream's callbacks share these by pointer instead of capturing the sink, which is built
    // only after the stream plays.
    auto timing = std::make_shared<PlayTiming>(chosen.config.sample_rate, chosen.config.channels);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto stream = device->build_output_stream(
        chosen.config, chosen.format,
        data_callback_for(chosen.format, OutputCallbackState{.buffer = buffer, .timing = timing}),
        [failed](const output::OutputError& error) {
            on_stream_error(error);
            failed->store(true);
        });
    if (!stream) {
        return std::unexpected(output_error(stream.error()));
    }
    if (auto played = (*stream)->play(); !played) {
        return std::unexpected(output_error(played.error()));
    }
    return AudioSink(std::move(device), chosen.config, std::move(buffer), std::move(timing), std::move(failed),
                     std::move(*stream));
}

AudioSink::~AudioSink() = default;

std::optional<output::PlayedPosition> AudioSink::played() const {
    if (failed()) {
        return std::nullopt;
    }
    return stream_->played();
}

boost::asio::awaitable<std::expected<void, AudioError>> AudioSink::write(
    std::shared_ptr<const quorel_sample::AudioSample> block) const {
    // The timing must learn of the block first: once queued, the callback can read it, and hold
    // would find no run start and let it play unplaced. A null block is passed on untimed.
    if (block) {
        timing_->wrote(*block);
    }
    co_return co_await buffer_.write(std::move(block));
}

}  // namespace quorel_audio_sink::sink
