#include "service/services/local_capture/record/sample_edits.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"

namespace quorel::service::services::local_capture::record {

double seconds_of(const Time& time) { return static_cast<double>(time.value) / static_cast<double>(time.timescale); }

double elapsed_seconds(Instant since, Instant now) { return std::chrono::duration<double>(now - since).count(); }

// The service's instants and the capture times are both on the monotonic clock.
Time capture_time(Instant instant) {
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count(), 1'000'000'000};
}

quorel_time::Duration duration_of(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        quorel_panic::panic(fmt::format("Invalid recording duration: {} s", seconds));
    }
    double whole = std::floor(seconds);
    auto nanoseconds = static_cast<std::uint32_t>(std::llround((seconds - whole) * 1e9));
    if (nanoseconds >= 1'000'000'000U) {
        whole += 1;
        nanoseconds = 0;
    }
    return {static_cast<std::uint64_t>(whole), nanoseconds};
}

// The length a sample covers in its file.
double sample_seconds(const VideoSample&, std::uint32_t framerate) { return 1.0 / framerate; }
double sample_seconds(const AudioSample& sample, std::uint32_t) {
    return static_cast<double>(sample.samples()) / static_cast<double>(sample.sample_rate());
}

// A block that runs past the stop loses its frames from the stop on; a
// frame is kept whole.
std::shared_ptr<const VideoSample> cut_at(std::shared_ptr<const VideoSample> sample, const std::optional<Time>&) {
    return sample;
}
std::shared_ptr<const AudioSample> cut_at(std::shared_ptr<const AudioSample> sample, const std::optional<Time>& stop);

std::shared_ptr<const VideoSample> retime(std::shared_ptr<const VideoSample> sample, Time time) {
    return quorel_sample::video::RetimedVideoSample::create(std::move(sample), time);
}
std::shared_ptr<const AudioSample> retime(std::shared_ptr<const AudioSample> sample, Time time) {
    return quorel_sample::audio::RetimedAudioSample::create(std::move(sample), time);
}

namespace {

// `frames` frames of a block from its frame `first` on: the part of the
// first block of a take that lies after the start, of the last that lies
// before the stop.
class TruncatedAudioSample final : public AudioSample {
public:
    TruncatedAudioSample(std::shared_ptr<const AudioSample> inner, std::uint64_t first, std::uint64_t frames)
        : inner_(std::move(inner)), first_(first), frames_(frames) {}

    quorel_sample::AudioSampleFormat format() const override { return inner_->format(); }
    std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override { return inner_->channel_layout(); }
    Time time() const override {
        const Time time = inner_->time();
        const auto ticks = static_cast<std::int64_t>(first_) * time.timescale / inner_->sample_rate();
        return {time.value + ticks, time.timescale};
    }
    std::uint64_t samples() const override { return frames_; }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override {
        const std::size_t channels = inner_->channel_layout().channels();
        return std::make_unique<Data>(inner_->data(), first_ * channels, frames_ * channels);
    }

private:
    // Not shared: a consumer of the buffer would see all of it.
    class Data final : public quorel_sample::AudioSampleData {
    public:
        Data(std::unique_ptr<quorel_sample::AudioSampleData> inner, std::size_t offset, std::size_t values)
            : inner_(std::move(inner)), offset_(offset), values_(values) {}
        std::span<const float> samples() const override { return inner_->samples().subspan(offset_, values_); }

    private:
        std::unique_ptr<quorel_sample::AudioSampleData> inner_;
        std::size_t offset_;
        std::size_t values_;
    };

    std::shared_ptr<const AudioSample> inner_;
    std::uint64_t first_;
    std::uint64_t frames_;
};

// A block made here, in the format of a microphone's blocks: silence, or a
// block stretched to another length.
class MadeAudioSample final : public AudioSample {
public:
    MadeAudioSample(const AudioSample& like, Time time, std::vector<float> values)
        : rate_(like.sample_rate()),
          layout_(like.channel_layout()),
          time_(time),
          frames_(values.size() / std::max<std::size_t>(layout_.channels(), 1)),
          values_(std::make_shared<const std::vector<float>>(std::move(values))) {}

    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return rate_; }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override { return layout_; }
    Time time() const override { return time_; }
    std::uint64_t samples() const override { return frames_; }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override { return std::make_unique<Data>(values_); }

private:
    class Data final : public quorel_sample::AudioSampleData {
    public:
        explicit Data(std::shared_ptr<const std::vector<float>> values) : values_(std::move(values)) {}
        std::span<const float> samples() const override { return *values_; }

    private:
        std::shared_ptr<const std::vector<float>> values_;
    };

    std::uint32_t rate_;
    quorel_sample::AudioSampleChannelLayout layout_;
    Time time_;
    std::uint64_t frames_;
    std::shared_ptr<const std::vector<float>> values_;
};

}  // namespace

// Silence owed for a long gap goes out in blocks of a second at most: one
// block of the whole gap would be one allocation as long as the gap.
std::uint64_t silence_chunk_frames(const AudioSample& like) { return std::max<std::uint64_t>(like.sample_rate(), 1); }

std::shared_ptr<const AudioSample> silence(const AudioSample& like, Time time, std::uint64_t frames) {
    return std::make_shared<MadeAudioSample>(like, time, std::vector<float>(frames * like.channel_layout().channels()));
}

// `block` spread over `frames` frames by linear interpolation, from the
// frame before it (`before`, of the block before; none: its own first) to
// its last, which stays where it was: the two blocks join without a step.
std::shared_ptr<const AudioSample> stretched(const AudioSample& block, Time time, std::uint64_t frames,
                                             std::span<const float> before) {
    const std::size_t channels = block.channel_layout().channels();
    const auto data = block.data();
    const std::span<const float> in = data->samples();
    const std::size_t count = block.samples();
    std::vector<float> out(frames * channels);
    const double step = static_cast<double>(count) / static_cast<double>(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Input frame -1 is `before`.
        const double at = static_cast<double>(frame + 1) * step - 1.0;
        const auto left = static_cast<std::ptrdiff_t>(std::floor(at));
        const double weight = at - static_cast<double>(left);
        for (std::size_t channel = 0; channel < channels; ++channel) {
            const auto value = [&](std::ptrdiff_t index) -> double {
                if (index < 0) {
                    return before.size() == channels ? before[channel] : in[channel];
                }
                return in[std::min<std::size_t>(static_cast<std::size_t>(index), count - 1) * channels + channel];
            };
            out[frame * channels + channel] =
                static_cast<float>(value(left) * (1.0 - weight) + value(left + 1) * weight);
        }
    }
    return std::make_shared<MadeAudioSample>(block, time, std::move(out));
}

// After the stop: a frame that starts at the stop is the last one (it lasts
// up to the stop and beyond), a block that starts there has nothing before it.
bool past(const VideoSample&, const Time& time, const Time& stop) { return seconds_of(time) > seconds_of(stop); }
bool past(const AudioSample&, const Time& time, const Time& stop) { return seconds_of(time) >= seconds_of(stop); }

std::shared_ptr<const AudioSample> cut_at(std::shared_ptr<const AudioSample> sample, const std::optional<Time>& stop) {
    if (!stop) {
        return sample;
    }
    // Frames whose start lies before the stop, a rounding error apart.
    const auto before = static_cast<std::uint64_t>(std::max(
        0.0, std::floor((seconds_of(*stop) - seconds_of(sample->time())) * sample->sample_rate() + 1e-6)));
    if (before >= sample->samples()) {
        return sample;
    }
    return std::make_shared<TruncatedAudioSample>(std::move(sample), 0, before);
}

// A frame is kept whole, whenever it was captured.
std::shared_ptr<const VideoSample> cut_before(std::shared_ptr<const VideoSample> sample, const Time&) {
    return sample;
}

// A block keeps its frames from the take's start on: none (null) when all
// of it lies before the start. Its frames stay on the sample grid, so that
// the next block follows without a gap.
std::shared_ptr<const AudioSample> cut_before(std::shared_ptr<const AudioSample> sample, const Time& start) {
    const double early = seconds_of(start) - seconds_of(sample->time());
    if (early <= 0) {
        return sample;
    }
    // Frames that start before the take, a rounding error apart.
    const auto skipped = static_cast<std::uint64_t>(std::ceil(early * sample->sample_rate() - 1e-6));
    if (skipped >= sample->samples()) {
        return nullptr;
    }
    const std::uint64_t kept = sample->samples() - skipped;
    return std::make_shared<TruncatedAudioSample>(std::move(sample), skipped, kept);
}

Time plus_seconds(const Time& time, double seconds) {
    return {time.value + static_cast<std::int64_t>(std::llround(seconds * time.timescale)), time.timescale};
}

// Screens at 60 frames a second, cameras at 30; a microphone's blocks carry
// their own length.
std::uint32_t framerate_of(SourceKind kind) {
    switch (kind.tag) {
        case SourceKind::Tag::Screen:
            return 60;
        case SourceKind::Tag::Camera:
            return 30;
        case SourceKind::Tag::Microphone:
            return 1;
    }
    return 1;
}

quorel_encode::EncoderOptions encoder_options(SourceKind kind, std::string path,
                                              quorel_store::VideoEncoderKind preferred, const VideoSample* latest) {
    const bool microphone = kind.tag == SourceKind::Tag::Microphone;
    quorel_encode::EncoderOptions options;
    options.path = std::move(path);
    options.video = !microphone;
    options.fragmented = true;
    options.quality = 2;
    if (microphone) {
        options.audio = quorel_encode::AudioCodec::Wav;
        options.preferred_encoder = quorel_store::VideoEncoderKind::HardwareLegacy;
    } else {
        options.preferred_encoder = preferred;
        options.live_frame_rate = framerate_of(kind);
        if (latest != nullptr) {
            options.expected_video =
                quorel_encode::VideoShape{latest->width(), latest->height(), latest->data()->view()->format()};
        }
    }
    return options;
}

// Waits for room in the media updates channel off the sample path.
boost::asio::awaitable<void> send_media_update(MediaUpdateSender sender, quorel_store::MediaUpdate update) {
    if (auto sent = co_await sender.send(std::move(update)); !sent) {
        quorel_log::error(kTarget, "Failed to send media start time: channel closed");
    }
}

}  // namespace quorel::service::services::local_capture::record
