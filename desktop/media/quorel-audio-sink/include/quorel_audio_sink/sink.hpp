#pragma once

// Preview audio on the default output device. `AudioSink::create` opens the
// device, chooses a format and configuration it supports, and starts a stream
// that plays the sink's `AudioBuffer`, converted to the device's format;
// silence while nothing is queued. There is no pause or stop: dropping the
// sink stops the stream.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_audio_buffer/buffer.hpp"
#include "quorel_audio_buffer/error.hpp"
#include "quorel_audio_sink/output.hpp"

namespace quorel_audio_sink::sink {

using quorel_audio_buffer::AudioError;
using output::OutputConfig;
using output::OutputDevice;
using output::OutputSampleFormat;

inline constexpr std::string_view kTarget = "quorel_audio_sink::sink";

// The order in which formats are tried: the first that the device offers in
// any configuration wins.
inline constexpr OutputSampleFormat kFormatOrder[] = {
    OutputSampleFormat::F32, OutputSampleFormat::I32, OutputSampleFormat::U32, OutputSampleFormat::I16,
    OutputSampleFormat::U16, OutputSampleFormat::I8,  OutputSampleFormat::U8,  OutputSampleFormat::U64,
    OutputSampleFormat::F64, OutputSampleFormat::I64,
};

// The device's configuration for `format`: stereo before mono, 44.1 kHz
// before 48 kHz, then any range of the format; nothing when the device lists
// no range of it.
std::expected<std::optional<OutputConfig>, AudioError> select_config(const OutputDevice& device,
                                                                     OutputSampleFormat format);

struct ChosenOutput {
    OutputConfig config;
    OutputSampleFormat format;
};

// The first format of `kFormatOrder` that gives a configuration; when none
// does, the device's ranges are logged and the choice fails.
std::expected<ChosenOutput, AudioError> choose_output(const OutputDevice& device);

// The sound's time on the device. A writer held up (a loaded machine) leaves
// the queue dry, and the data callback hands out silence in place of sound
// that is still to come; played as it comes, that sound, and all after it,
// would be late by the silence for the rest of the play. The silence is owed
// instead, and as much of the sound that comes next is dropped, but for the
// first `kKeptLate`: sound that late is still with its picture, and the lead
// it gives the queue absorbs the next short hold-up, which would otherwise
// cut a hole into the sound each time. What the
// producer dropped itself for being late (a gap in the blocks' times) is
// taken off what is owed. A new run owes nothing: a block whose time does not
// follow the last one's (a seek), a `restart` (the preview plays again after
// a pause), or a debt over `kMaxOwed`, which is no hold-up but a producer
// that stopped its clock to wait (the sound waits with the picture then).
// A run's first block is placed by the producer's clock: each reading of
// the clock after the block was written (`clock_at`) says when the block is
// due, its time being ahead of the reading by as much (a producer hands its
// sound out ahead); a reading comes late, never early, so the earliest
// placing is kept. The output hands out silence until a reading comes and,
// where the device says when what it is handed next is heard, until the
// block is due; a device that would play it late has that lateness dropped
// from its start instead. So the run plays with its clock however much the
// device holds before it.
// Shared by the writer's task and the output's thread; the lock is held only
// for moments.
class PlayTiming {
public:
    static constexpr double kMaxOwed = 0.2;
    static constexpr double kKeptLate = 0.03;
    // Seconds by which a block may start off the last one's end and still
    // follow it.
    static constexpr double kJoinTolerance = 0.002;
    // How long the output waits for the clock's reading that places a run.
    static constexpr std::chrono::milliseconds kClockWait{200};
    // The farthest, in seconds, a run's start is placed from the clock.
    static constexpr double kLongestLead = 86'400.0;

    // The output's rate and channel count.
    PlayTiming(std::uint32_t sample_rate, std::uint32_t channels) : sample_rate_(sample_rate), channels_(channels) {}
    std::uint32_t channels() const { return channels_; }

    // The writer's side, before the block is queued.
    void wrote(const quorel_sample::AudioSample& block);
    void restart();
    // The producer's clock reads `time` (seconds of its blocks' times) as
    // it runs; a producer reads it out after each batch of blocks it writes.
    void clock_at(double time);

    // The output's side, before it reads into a device buffer of `frames`
    // frames whose first is heard `delay` from now: how many frames of
    // silence to hand out first.
    std::uint64_t hold(std::uint64_t frames, std::optional<std::chrono::microseconds> delay);

    // The output's side: of `frames` frames of sound just read, how many
    // to drop from their start.
    std::uint64_t repay(std::uint64_t frames);
    // `frames` frames of silence handed out because nothing was queued.
    void padded(std::uint64_t frames);
    std::uint64_t owed() const;

private:
    std::uint32_t sample_rate_;
    std::uint32_t channels_;
    // The writer's side runs on the producer's thread, the output's side on
    // the device's: everything below is under it.
    mutable std::mutex mutex_;
    std::uint64_t owed_ = 0;
    // Sound has played since the run began: silence before the first
    // sound of a run is owed to nobody.
    bool sounding_ = false;
    // Where the last block written ends, in seconds of the producer's time.
    std::optional<double> next_time_;
    // The producer's clock as it last read.
    std::optional<double> clock_;
    // The run's first block until the output has started it: its time and
    // when it was written.
    struct RunStart {
        double time = 0;
        std::chrono::steady_clock::time_point written;
    };
    std::optional<RunStart> run_start_;
    // When the run's first block is due, until the output has started it.
    std::optional<std::chrono::steady_clock::time_point> due_;
    // Frames still to drop from the start of a run that came late.
    std::uint64_t late_ = 0;

    // Under the lock.
    void begin_run(double start);
};

// What the data callback owns. `scratch` grows to the largest device buffer
// seen and never shrinks, so the callback allocates only on a larger one.
// Without `timing` silence is never owed.
struct OutputCallbackState {
    std::vector<float> scratch = std::vector<float>(1024, 0.0f);
    quorel_audio_buffer::AudioBuffer buffer;
    std::shared_ptr<PlayTiming> timing;
};

// The device format's value for one float: scaled, limited, truncated
// toward zero; NaN is silence in the integer formats.
template <class T>
T convert_value(float value);

// The silence value of the format.
template <class T>
T silence_value();

// Fills one device buffer, whose first frame is heard `delay` from now:
// queued values converted (less what is owed, after the silence a run's
// first block waits behind), silence for the rest.
// Instantiated for the ten formats' types (std::int8_t ... double).
template <class T>
void write_output(OutputCallbackState& state, std::span<T> out,
                  std::optional<std::chrono::microseconds> delay = std::nullopt);

void on_stream_error(const output::OutputError& error);

class AudioSink {
public:
    // Opens the default output device; on return the stream plays.
    static std::expected<AudioSink, AudioError> create();
    // The same on a given device.
    static std::expected<AudioSink, AudioError> open(std::unique_ptr<OutputDevice> device);

    AudioSink(AudioSink&&) noexcept = default;
    // A member-wise assignment would drop the old device before its stream.
    AudioSink& operator=(AudioSink&&) = delete;
    ~AudioSink();

    // Queues one block; several writers' blocks play in the order they got
    // the buffer's lock. Blocks of one producer: their times place them.
    boost::asio::awaitable<std::expected<void, AudioError>> write(
        std::shared_ptr<const quorel_sample::AudioSample> block) const;
    // The blocks that come next begin a new run (`PlayTiming::restart`).
    void restart() const { timing_->restart(); }
    // The producer's clock reads `time` (`PlayTiming::clock_at`).
    void clock_at(double time) const { timing_->clock_at(time); }

    const OutputConfig& config() const { return config_; }
    // True once the stream reported an error (the server went, the device
    // was removed): it plays nothing more, and a new sink is needed.
    bool failed() const { return failed_->load(); }
    // The device's played position (`OutputStream::played`); nothing once
    // the stream failed. Never waits.
    std::optional<output::PlayedPosition> played() const;

private:
    AudioSink(std::unique_ptr<OutputDevice> device, OutputConfig config, quorel_audio_buffer::AudioBuffer buffer,
              std::shared_ptr<PlayTiming> timing, std::shared_ptr<std::atomic<bool>> failed,
              std::unique_ptr<output::OutputStream> stream)
        : device_(std::move(device)),
          config_(config),
          buffer_(std::move(buffer)),
          timing_(std::move(timing)),
          failed_(std::move(failed)),
          stream_(std::move(stream)) {}

    // The stream is declared last so that it stops before the device goes.
    std::unique_ptr<OutputDevice> device_;
    OutputConfig config_;
    quorel_audio_buffer::AudioBuffer buffer_;
    std::shared_ptr<PlayTiming> timing_;
    // Set on the stream's thread.
    std::shared_ptr<std::atomic<bool>> failed_;
    std::unique_ptr<output::OutputStream> stream_;
};

}  // namespace quorel_audio_sink::sink
