#include "quorel/service/services/local_capture/record.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_store/model_service_records.hpp"

namespace quorel::service::services::local_capture::record {

namespace {

using quorel_capture::linux::SourceKind;
using quorel_sample::AudioSample;
using quorel_sample::VideoSample;
using quorel_time::Time;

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

constexpr std::uint32_t kLoggedSamples = 5;

// A microphone's blocks are timed by its samples and follow each other
// without a hole; the clock jumps only across a gap of the source, of half a
// second or more, which the file gets as silence. Less than this is the
// clock working off a drift against the monotonic clock: the file follows
// it by stretching or squeezing blocks, never by more than this share of a
// block (twice the most the clock moves a block), so that no hole is made
// and the file never runs long.
constexpr std::uint32_t kAudioGapsPerSecond = 4;      // a gap: more than a quarter second
constexpr std::uint64_t kAudioStretchPercent = 2;

// Frames at `rate` from `from` to `to`, exactly: `numerator / denominator`,
// over both times' own timescales, so that no rounding of one block's
// length reaches the next.
struct FrameSpan {
    __int128 numerator;
    __int128 denominator;
};

FrameSpan frames_from(const Time& from, const Time& to, std::uint32_t rate) {
    return {(static_cast<__int128>(to.value) * from.timescale - static_cast<__int128>(from.value) * to.timescale) *
                rate,
            static_cast<__int128>(from.timescale) * to.timescale};
}

// To the nearest frame, halves away from zero.
std::int64_t rounded(FrameSpan span) {
    const __int128 twice = 2 * span.numerator;
    const __int128 whole = twice >= 0 ? (twice + span.denominator) / (2 * span.denominator)
                                      : -((-twice + span.denominator) / (2 * span.denominator));
    return static_cast<std::int64_t>(whole);
}

// The time `frames` frames after `start`, in its timescale, to the nearest tick.
Time after_frames(const Time& start, std::uint64_t frames, std::uint32_t rate) {
    const __int128 ticks = static_cast<__int128>(frames) * start.timescale;
    return {start.value + static_cast<std::int64_t>((2 * ticks + rate) / (2 * static_cast<__int128>(rate))),
            start.timescale};
}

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
                                              quorel_store::VideoEncoderKind preferred) {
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
    }
    return options;
}

// Waits for room in the media updates channel off the sample path.
boost::asio::awaitable<void> send_media_update(MediaUpdateSender sender, quorel_store::MediaUpdate update) {
    if (auto sent = co_await sender.send(std::move(update)); !sent) {
        quorel_log::error(kTarget, "Failed to send media start time: channel closed");
    }
}

}  // namespace

std::expected<std::vector<quorel_capture::linux::SharedSource>, std::string> find_recording_sources(
    const std::vector<std::string>& ids, const std::vector<LocalCaptureSource>& sources) {
    std::vector<quorel_capture::linux::SharedSource> found;
    found.reserve(ids.size());
    for (const std::string& id : ids) {
        const auto entry = std::ranges::find_if(
            sources, [&](const LocalCaptureSource& source) { return source.source->id() == id; });
        if (entry == sources.end()) {
            return std::unexpected("Source not found: " + id);
        }
        found.push_back(entry->source);
    }
    return found;
}

void RecordingClock::pause(Instant now) {
    if (paused_since_) {
        return;
    }
    if (running_since_) {
        recorded_seconds_ += elapsed_seconds(*running_since_, now);
    }
    running_since_.reset();
    paused_since_ = now;
}

void RecordingClock::resume(Instant now) {
    if (running_since_) {
        return;
    }
    if (paused_since_) {
        paused_seconds_ += elapsed_seconds(*paused_since_, now);
    }
    paused_since_.reset();
    running_since_ = now;
}

double RecordingClock::paused_seconds(Instant now) const {
    return paused_seconds_ + (paused_since_ ? elapsed_seconds(*paused_since_, now) : 0.0);
}

double RecordingClock::recorded_seconds(Instant now) const {
    return recorded_seconds_ + (running_since_ ? elapsed_seconds(*running_since_, now) : 0.0);
}

RecordingSession::RecordingSession(std::vector<RecordedSource> sources,
                                   quorel_store::LocalCaptureRecordingContext context, MediaUpdateSender media_updates,
                                   NowFunction now, quorel_async::Executor executor)
    : sources_(std::move(sources)),
      context_(std::move(context)),
      media_updates_(std::move(media_updates)),
      now_(std::move(now)),
      clock_(now_()),
      start_time_(capture_time(now_())),
      executor_(std::move(executor)) {}

boost::asio::awaitable<std::expected<RecordingSession, std::string>> RecordingSession::start(
    std::vector<quorel_capture::linux::SharedSource> sources, quorel_store::LocalCaptureRecordingOptions options,
    MediaUpdateSender media_updates, Hooks hooks) {
    if (quorel_log::level_enabled(quorel_log::Level::Info)) {
        std::vector<std::string> ids;
        for (const auto& source : sources) {
            ids.push_back(source->id());
        }
        quorel_log::info(kTarget, "Starting recording session with sources {}. Preferred video encoder: {}",
                         quorel_store::debug_text(ids), quorel_store::debug_text(options.preferred_video_encoder));
    }
    std::vector<RecordedSource> recorded;
    for (const auto& source : sources) {
        const std::string id = source->id();
        const auto media_id = options.destination_ids.find(id);
        if (media_id == options.destination_ids.end()) {
            co_return std::unexpected("No destination ID for source " + id);
        }
        const auto path = options.destination_paths.find(media_id->second);
        if (path == options.destination_paths.end()) {
            co_return std::unexpected("No destination path for media ID " + media_id->second);
        }
        const SourceKind kind = source->kind();
        auto worker = encoder::EncodeWorker::spawn(
            id, encoder_options(kind, path->second.text, options.preferred_video_encoder), hooks.create_encoder,
            kind.tag == SourceKind::Tag::Microphone ? encoder::kAudioChannelCapacity : encoder::kChannelCapacity);
        if (!worker) {
            co_return std::unexpected(std::move(worker.error()));
        }
        std::optional<encoder::EncodeResponse> response = co_await worker->responses().recv();
        if (!response) {
            co_return std::unexpected(std::string("Encode worker thread exited before initialization response"));
        }
        if (auto* failed = std::get_if<encoder::InitializationError>(&*response)) {
            co_return std::unexpected(std::move(failed->error));
        }
        if (!std::holds_alternative<encoder::InitializationSuccess>(*response)) {
            co_return std::unexpected("Unexpected response: " + encoder::debug_text(*response));
        }
        recorded.emplace_back(std::move(*worker), media_id->second, framerate_of(kind), kind.tag);
    }
    co_return RecordingSession(std::move(recorded), std::move(options.context), std::move(media_updates),
                               std::move(hooks.now), co_await boost::asio::this_coro::executor);
}

template <class Sample>
std::expected<std::shared_ptr<const Sample>, std::string> RecordingSession::accept_sample(
    RecordedSource& source, std::shared_ptr<const Sample> sample, bool recording_time) {
    // The repeated last frames are in recording time already: none while paused.
    if (source.failed() || (recording_time && clock_.is_paused())) {
        return nullptr;
    }
    const Instant now = now_();
    Time time = sample->time();
    if (!recording_time) {
        // A sample arrives a while after it was captured (a block up to
        // seconds, a frame that waited in a queue): it belongs to the pause
        // it was captured in, not to the one it arrives in.
        const std::optional<double> paused = pauses_before(seconds_of(time));
        if (!paused) {
            return nullptr;
        }
        auto moved = time.checked_sub_duration(duration_of(*paused));
        if (!moved) {
            return std::unexpected("Failed to subtract pause duration from sample time: " + moved.error().message);
        }
        time = *moved;
    }
    if (stop_time_ && past(*sample, time, *stop_time_)) {
        return nullptr;
    }
    std::shared_ptr<const Sample> retimed = cut_before(retime(std::move(sample), time), start_time_);
    if (!retimed) {
        return nullptr;
    }
    time = retimed->time();
    source.last_received_at = clock_.recorded_seconds(now);
    retimed = cut_at(std::move(retimed), stop_time_);
    ++source.counts.received;
    if (!source.start_time) {
        source.start_time = time;
        quorel_log::info(kTarget, "Setting start time for source {} to {} - Media {}", source.id(), seconds_of(time),
                         source.media_id);
        send_media_start_times();
    }
    if (source.logged_samples < kLoggedSamples) {
        ++source.logged_samples;
        quorel_log::info(kTarget, "Received sample for source {} at time {}", source.id(), seconds_of(time));
    }
    if (source.last_time && seconds_of(*source.last_time) > seconds_of(time)) {
        quorel_log::warn(kTarget, "Detected jump in start times for source {}, current {}, previous {}", source.id(),
                         seconds_of(time), seconds_of(*source.last_time));
    }
    source.last_time = time;
    source.latest_time = time;
    auto end = time.checked_add_duration(duration_of(sample_seconds(*retimed, source.framerate)));
    if (!end) {
        return std::unexpected(std::move(end.error().message));
    }
    source.end_time = *end;
    return retimed;
}

std::expected<bool, std::string> RecordingSession::offer(RecordedSource& source, encoder::EncodeRequest request,
                                                         std::string_view kind, bool counted) {
    if (source.failed()) {
        return false;
    }
    auto offered = source.worker.requests().try_send(std::move(request));
    if (offered) {
        return true;
    }
    if (offered.error().kind == quorel_async::TrySendError<encoder::EncodeRequest>::Kind::Full) {
        if (counted) {
            ++source.counts.dropped_at_queue;
        }
        if (kind != "audio") {
            quorel_log::warn(kTarget, "Skipped {} sample for source {}", kind, source.id());
        }
        return false;
    }
    // The worker ended: it answered why before it let go of its requests.
    poll_failure(source);
    if (!source.failed()) {
        drop_failed(source, std::string(kWorkerCrashed));
    }
    return false;
}

RecordingSession::RecordedSource* RecordingSession::find(const std::string& source_id) {
    const auto found = std::ranges::find_if(sources_, [&](const RecordedSource& source) { return source.id() == source_id; });
    return found == sources_.end() ? nullptr : &*found;
}

void RecordingSession::drop_failed(RecordedSource& source, std::string error, std::optional<double> kept,
                                   std::optional<std::string> write_error) {
    if (source.failed()) {
        return;
    }
    quorel_log::error(kTarget, "Source {} stopped recording: {}", source.id(), error);
    unreported_.push_back({source.id(), source.media_id, error, std::move(write_error)});
    source.failure = std::move(error);
    source.kept = kept;
}

void RecordingSession::poll_failure(RecordedSource& source) {
    if (source.failed()) {
        return;
    }
    auto response = source.worker.responses().try_recv();
    if (!response) {
        return;
    }
    if (auto* failure = std::get_if<encoder::EncodeFailed>(&*response)) {
        drop_failed(source, std::move(failure->error), failure->kept, std::move(failure->write_error));
    } else {
        drop_failed(source, "Unexpected response: " + encoder::debug_text(*response));
    }
}

std::vector<RecordingSession::SourceFailure> RecordingSession::take_failures() {
    for (RecordedSource& source : sources_) {
        poll_failure(source);
    }
    return std::exchange(unreported_, {});
}

quorel_time::Time RecordingSession::AudioProgress::written_until() const {
    return after_frames(*start, written_frames, rate);
}

Status RecordingSession::offer_audio(RecordedSource& source, std::shared_ptr<const AudioSample> block) {
    const Time time = block->time();
    const std::uint32_t rate = block->sample_rate();
    if (!source.audio) {
        source.audio.emplace();
    }
    AudioProgress& progress = *source.audio;
    source.last_audio_block = block;
    if (!progress.start) {
        progress.start = time;
        progress.rate = rate;
    } else if (progress.rate != rate) {
        // Counted anew from the file's end at the new rate.
        progress.start = progress.written_until();
        progress.owed_frames = progress.owed_frames * rate / progress.rate;
        progress.written_frames = 0;
        progress.rate = rate;
    }
    // How many frames the file's end, with the silence owed to it, lies
    // before the block's time.
    std::int64_t behind = rounded(frames_from(*progress.start, time, rate)) -
                          static_cast<std::int64_t>(progress.written_frames + progress.owed_frames);
    if (behind * kAudioGapsPerSecond > static_cast<std::int64_t>(rate)) {
        quorel_log::warn(kTarget, "Filling {} s of missing audio for source {} with silence",
                         static_cast<double>(behind) / rate, source.id());
        progress.owed_frames += static_cast<std::uint64_t>(behind);
        behind = 0;
    }
    const std::uint64_t frames = fitted_frames(*block, behind, progress);
    // What is owed goes first: silence for a gap of the source, and for
    // blocks that found the queue full, so that what follows keeps its time.
    while (progress.owed_frames > 0) {
        const std::uint64_t chunk = std::min(progress.owed_frames, silence_chunk_frames(*block));
        auto queued = offer(source,
                            encoder::EncodeAudio{silence(*block, progress.written_until(), chunk)},
                            "audio", false);
        if (!queued) {
            return std::unexpected(std::move(queued.error()));
        }
        if (!*queued) {
            break;
        }
        progress.written_frames += chunk;
        progress.owed_frames -= chunk;
    }
    bool queued_block = false;
    if (frames == 0) {
        queued_block = true;
    } else if (progress.owed_frames == 0) {
        const std::span<const float> values = block->data()->samples();
        std::vector<float> last(values.end() - std::min<std::size_t>(values.size(), block->channel_layout().channels()),
                                values.end());
        if (frames != block->samples()) {
            block = stretched(*block, progress.written_until(), frames, progress.last_frame);
        }
        progress.last_frame = std::move(last);
        auto queued = offer(source, encoder::EncodeAudio{std::move(block)}, "audio");
        if (!queued) {
            return std::unexpected(std::move(queued.error()));
        }
        queued_block = *queued;
    } else {
        ++source.counts.dropped_at_queue;
    }
    // A worker found gone is no full queue: the source is dropped.
    if (source.failed()) {
        return {};
    }
    if (queued_block) {
        progress.written_frames += frames;
        progress.full = false;
    } else {
        progress.owed_frames += frames;
        if (!progress.full) {
            progress.full = true;
            quorel_log::error(kTarget,
                              "Skipped audio sample for source {}: its queue of {} blocks ({:.2f} s) is full; the "
                              "blocks lost are replaced by silence",
                              source.id(), encoder::kAudioChannelCapacity,
                              static_cast<double>(encoder::kAudioChannelCapacity * frames) / rate);
        }
    }
    // The file's end, with the silence still owed to it.
    source.end_time = after_frames(*progress.start, progress.written_frames + progress.owed_frames, rate);
    return {};
}

std::uint64_t RecordingSession::fitted_frames(const AudioSample& block, std::int64_t behind,
                                              const AudioProgress& progress) const {
    const std::uint32_t rate = progress.rate;
    const std::uint64_t count = block.samples();
    const auto limit = static_cast<std::int64_t>(count * kAudioStretchPercent / 100);
    std::int64_t fitted = static_cast<std::int64_t>(count) + std::clamp<std::int64_t>(behind, -limit, limit);
    if (stop_time_) {
        const auto end = static_cast<std::int64_t>(progress.written_frames + progress.owed_frames);
        const std::int64_t to_stop =
            std::max<std::int64_t>(0, rounded(frames_from(*progress.start, *stop_time_, rate)) - end);
        // The block that reaches the stop ends the file there, whatever
        // drift is left; none runs past it.
        const FrameSpan to_stop_from_block = frames_from(block.time(), *stop_time_, rate);
        const bool last = to_stop_from_block.numerator <=
                          static_cast<__int128>(count + 1) * to_stop_from_block.denominator;
        fitted = last ? to_stop : std::min(fitted, to_stop);
    }
    return static_cast<std::uint64_t>(fitted);
}

namespace {

double capture_seconds(Instant instant) { return std::chrono::duration<double>(instant.time_since_epoch()).count(); }

}  // namespace

Status RecordingSession::push_video_sample(const std::string& source_id, std::shared_ptr<const VideoSample> sample) {
    RecordedSource* source = find(source_id);
    if (source == nullptr) {
        return {};
    }
    // What the source's times were before this frame, for a skip to put back.
    const auto [last_time, end_time, last_received_at] =
        std::tuple{source->last_time, source->end_time, source->last_received_at};
    auto accepted = accept_sample(*source, std::move(sample), false);
    if (!accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    if (!*accepted) {
        return {};
    }
    const double queued_at = capture_seconds(now_());
    auto queued = offer(*source, encoder::EncodeVideo{std::move(*accepted), queued_at}, "video");
    if (!queued) {
        return std::unexpected(std::move(queued.error()));
    }
    if (*queued) {
        source->worker.ages().queued(queued_at);
    }
    // A frame skipped for a full channel is no part of the file: its times
    // would make a source whose capture ends then (no last frame repeated)
    // report a duration past its file's end, and the repeat at a stop start
    // after frames the file lacks.
    if (!*queued) {
        source->last_time = last_time;
        source->end_time = end_time;
        source->last_received_at = last_received_at;
    }
    return {};
}

Status RecordingSession::push_audio_sample(const std::string& source_id, std::shared_ptr<const AudioSample> sample) {
    RecordedSource* source = find(source_id);
    if (source == nullptr) {
        return {};
    }
    auto accepted = accept_sample(*source, std::move(sample), false);
    if (!accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    if (!*accepted) {
        return {};
    }
    return offer_audio(*source, std::move(*accepted));
}

void RecordingSession::send_media_start_times() {
    if (sources_.empty()) {
        quorel_log::warn(kTarget, "Unable to send media start times, no sources registered");
        return;
    }
    if (std::ranges::any_of(sources_, [](const RecordedSource& source) { return !source.start_time; })) {
        return;
    }
    double first = std::numeric_limits<double>::infinity();
    for (const RecordedSource& source : sources_) {
        first = std::min(first, seconds_of(*source.start_time));
    }
    if (!std::isfinite(first)) {
        quorel_log::warn(kTarget, "Unable to send media start times, no sources registered");
        return;
    }
    double span = 0;
    for (const RecordedSource& source : sources_) {
        span = std::max(span, seconds_of(*source.start_time) - first);
    }
    for (const RecordedSource& source : sources_) {
        const double offset = span - (seconds_of(*source.start_time) - first);
        quorel_log::info(kTarget, "Sending media start time for source {} with offset {}", source.id(), offset);
        quorel_async::spawn(executor_, send_media_update(media_updates_, quorel_store::MediaUpdate{
                                                                             .source_id = source.id(),
                                                                             .media_id = source.media_id,
                                                                             .offset = offset,
                                                                             .duration = std::nullopt,
                                                                         }));
    }
}

void RecordingSession::mark_stop() {
    if (stop_time_) {
        return;
    }
    // What is queued now is all the file will get: nothing newer waits behind it.
    for (RecordedSource& source : sources_) {
        source.worker.ages().keep_all();
    }
    const Instant now = now_();
    stop_recorded_seconds_ = clock_.recorded_seconds(now);
    const Time now_time = capture_time(now);
    stop_time_ = Time{now_time.value - std::llround(clock_.paused_seconds(now) * 1e9), now_time.timescale};
    quorel_log::info(kTarget, "The take stops at {:.3f} s recorded", *stop_recorded_seconds_);
}

bool RecordingSession::audio_reached_stop() const {
    if (!stop_time_) {
        return true;
    }
    return std::ranges::all_of(sources_, [&](const RecordedSource& source) {
        // A block's frames are whole: the last one ends within a frame of it.
        // A microphone whose file failed takes no more blocks.
        return !source.audio || source.failed() || !source.end_time ||
               seconds_of(*source.end_time) >= seconds_of(*stop_time_) - 1e-3;
    });
}

std::optional<double> RecordingSession::pauses_before(double capture_time) const {
    if (open_pause_ && capture_time >= *open_pause_) {
        return std::nullopt;
    }
    double paused = 0;
    for (const auto& [from, to] : pauses_) {
        if (capture_time >= to) {
            paused += to - from;
        } else if (capture_time >= from) {
            return std::nullopt;
        }
    }
    return paused;
}

void RecordingSession::pause() {
    if (!clock_.is_paused()) {
        open_pause_ = capture_seconds(now_());
    }
    clock_.pause(now_());
}

void RecordingSession::resume() {
    if (clock_.is_paused() && open_pause_) {
        pauses_.emplace_back(*open_pause_, capture_seconds(now_()));
        open_pause_.reset();
    }
    clock_.resume(now_());
}

bool RecordingSession::is_paused() const { return clock_.is_paused(); }

double RecordingSession::recorded_seconds() const { return clock_.recorded_seconds(now_()); }

boost::asio::awaitable<Status> RecordingSession::send_synthetic_last_samples(
    const LastVideoSamples& last_video_samples) {
    for (RecordedSource& source : sources_) {
        if (source.failed() || !source.last_received_at || !source.last_time) {
            continue;
        }
        const Time last_time = *source.last_time;
        // Measured in recording time: a pause since the last frame is no
        // part of the file.
        const double elapsed =
            std::max(0.0, stop_recorded_seconds_.value_or(clock_.recorded_seconds(now_())) - *source.last_received_at);
        auto synthetic_time = last_time.checked_add_duration(duration_of(elapsed));
        if (!synthetic_time) {
            co_return std::unexpected(std::move(synthetic_time.error().message));
        }
        // The time the file must reach: the repeat's start, or with the
        // stop's instant known, the stop. Measured from the last frame's
        // arrival, a frame that came late (the machine held it up on the
        // way) would make the file end early by as much.
        Time reach = *synthetic_time;
        if (stop_time_) {
            // A whole frame after the last at least: closer, the two would
            // share an encoder tick.
            const double frame = 1.0 / static_cast<double>(source.framerate);
            reach = *stop_time_;
            const Time before_stop = plus_seconds(reach, -frame);
            const Time after_last = plus_seconds(last_time, frame);
            synthetic_time = seconds_of(before_stop) >= seconds_of(after_last) ? before_stop : after_last;
        }
        const auto last_sample = last_video_samples.find(source.id());
        if (last_sample == last_video_samples.end()) {
            continue;
        }
        if (!source.end_time) {
            co_return std::unexpected(std::string("Unable to find last time for source"));
        }
        if (seconds_of(*source.end_time) >= seconds_of(reach)) {
            continue;
        }
        quorel_log::info(kTarget,
                         "Sending synthetic last sample for source {} at {}. Last sample time: {} with elapsed time {}",
                         source.id(), seconds_of(*synthetic_time), seconds_of(last_time), elapsed);
        // Its time is recording time already: the pauses are not taken off
        // a second time.
        auto accepted = accept_sample(source, retime(last_sample->second, *synthetic_time), true);
        if (!accepted) {
            co_return std::unexpected(std::move(accepted.error()));
        }
        // None past the stop: the worker must never be handed an empty frame.
        if (!*accepted) {
            continue;
        }
        // Waits for room like the `Finalize` behind it: skipped, the file
        // would end before the duration that is reported for it.
        encoder::EncodeRequest request = encoder::EncodeVideo{std::move(*accepted)};
        if (Status sent = co_await send_waiting(source, std::move(request)); !sent) {
            co_return sent;
        }
    }
    co_return Status();
}

boost::asio::awaitable<Status> RecordingSession::send_waiting(RecordedSource& source, encoder::EncodeRequest request) {
    encoder::EncodeWorker& worker = source.worker;
    bool sent = false;
    if (finalize_deadline_) {
        auto outcome = co_await quorel_async::timeout(*finalize_deadline_ - Clock::now(),
                                                      worker.requests().send_op(std::move(request)));
        if (!outcome) {
            co_return std::unexpected("Encode worker for source " + source.id() + " did not take its samples in time");
        }
        sent = static_cast<bool>(*outcome);
    } else {
        sent = static_cast<bool>(co_await worker.requests().send(std::move(request)));
    }
    if (sent) {
        co_return Status();
    }
    // A worker that failed meanwhile costs its own file only.
    poll_failure(source);
    if (source.failed()) {
        co_return Status();
    }
    co_return std::unexpected(std::string(kWorkerCrashed));
}

boost::asio::awaitable<Status> RecordingSession::send_owed_silence() {
    for (RecordedSource& source : sources_) {
        if (!source.audio || source.failed() || source.audio->owed_frames == 0 || !source.audio->start ||
            !source.last_audio_block) {
            continue;
        }
        AudioProgress& progress = *source.audio;
        const std::shared_ptr<const AudioSample> like = source.last_audio_block;
        while (progress.owed_frames > 0 && !source.failed()) {
            const std::uint64_t frames = std::min(progress.owed_frames, silence_chunk_frames(*like));
            encoder::EncodeRequest request =
                encoder::EncodeAudio{silence(*like, progress.written_until(), frames)};
            if (Status sent = co_await send_waiting(source, std::move(request)); !sent) {
                co_return sent;
            }
            progress.written_frames += frames;
            progress.owed_frames -= frames;
        }
    }
    co_return Status();
}

std::uint64_t RecordingSession::dropped_at_encoder(const RecordedSource& source) {
    return source.counts.dropped_at_queue + source.worker.ages().dropped();
}

void RecordingSession::log_counts() const {
    // A queue's loss is put on its source when it carries no other.
    std::unordered_map<SourceKind::Tag, std::size_t> sharing;
    for (const RecordedSource& source : sources_) {
        ++sharing[source.kind];
    }
    for (const auto& [kind, lost] : lagged_) {
        if (sharing[kind] > 1) {
            quorel_log::info(kTarget, "{} packets of {} sources dropped at their capture queue", lost, sharing[kind]);
        }
    }
    for (const RecordedSource& source : sources_) {
        const std::string& source_id = source.id();
        const Counts seen = source.counts;
        const std::uint64_t at_encoder = dropped_at_encoder(source);
        const std::uint64_t written = seen.received - std::min(seen.received, at_encoder);
        std::uint64_t lost_on_the_way = 0;
        if (sharing[source.kind] == 1) {
            const auto lagged = lagged_.find(source.kind);
            lost_on_the_way = lagged == lagged_.end() ? 0 : lagged->second;
        }
        if (source.framerate <= 1) {
            quorel_log::info(kTarget,
                             "Source {}: {} blocks captured, {} written, {} dropped at the capture queue, {} dropped "
                             "at the encoder queue",
                             source_id, seen.received + lost_on_the_way, written, lost_on_the_way, at_encoder);
            continue;
        }
        // Frames come one a frame interval, timed by their tick: the
        // intervals from the first to the last are the frames that were due.
        std::uint64_t due = 0;
        if (source.start_time && source.latest_time) {
            due = static_cast<std::uint64_t>(std::llround((seconds_of(*source.latest_time) - seconds_of(*source.start_time)) *
                                                          source.framerate)) +
                  1;
        }
        // A lag reported for a queue may cover frames of a pause or past the stop.
        const std::uint64_t captured = std::min(std::max(due, seen.received), seen.received + lost_on_the_way);
        due = std::max(due, captured);
        quorel_log::info(kTarget,
                         "Source {}: {} frames due, {} captured, {} written, {} dropped at capture, {} dropped at "
                         "the capture queue, {} dropped at the encoder queue",
                         source_id, due, captured, written, due - captured, captured - seen.received, at_encoder);
    }
}

void RecordingSession::note_lagged(SourceKind::Tag kind, std::uint64_t skipped) {
    if (clock_.is_paused() || stop_time_) {
        return;
    }
    if (std::ranges::any_of(sources_, [kind](const RecordedSource& source) { return source.kind == kind; })) {
        lagged_[kind] += skipped;
    }
}

namespace {

// A second of recording time makes a window (the handler's ticks come a
// second apart, give or take its wake-up); below 90 % of the frames due in
// it a source is short.
constexpr double kRateWindowSeconds = 0.95;
constexpr double kLeastRateShare = 0.9;

}  // namespace

std::vector<RecordingSession::Shortfall> RecordingSession::rate_shortfalls(const VisibilityFunction& visibility_changes) {
    std::vector<Shortfall> found;
    // A pause, or the wait for the audio at the stop, delivers no frames.
    if (clock_.is_paused() || stop_time_) {
        for (RecordedSource& source : sources_) {
            source.rate_window.reset();
        }
        return found;
    }
    const double recorded = clock_.recorded_seconds(now_());
    for (RecordedSource& source : sources_) {
        const Counts& counts = source.counts;
        // A microphone sends in chunks of up to seconds; a source that has
        // not delivered yet is the source watchdog's; one whose file failed
        // was told of by its failure.
        if (source.framerate <= 1 || counts.received == 0 || source.failed()) {
            continue;
        }
        const std::uint64_t at_encoder = dropped_at_encoder(source);
        const std::uint64_t written = counts.received - std::min(counts.received, at_encoder);
        const std::uint64_t visibility = visibility_changes ? visibility_changes(source.id()) : 0;
        if (const std::uint64_t stale = source.worker.ages().dropped(); stale > source.stale_told) {
            quorel_log::warn(kTarget,
                             "Dropped {} video samples of source {} that waited more than {} s for the encoder",
                             stale - source.stale_told, source.id(), encoder::kStaleFrameSeconds);
            source.stale_told = stale;
        }
        if (!source.rate_window) {
            source.rate_window = RateWindow{recorded, written, false, visibility};
            continue;
        }
        RateWindow& window = *source.rate_window;
        const double seconds = recorded - window.since;
        if (seconds < kRateWindowSeconds) {
            continue;
        }
        // Away now, or went or came back meanwhile: the window counts anew.
        if (visibility % 2 == 1 || visibility != window.visibility) {
            window = RateWindow{recorded, written, false, visibility};
            continue;
        }
        const double expected = seconds * source.framerate;
        const std::uint64_t kept = written - window.written;
        const bool short_now = static_cast<double>(kept) < kLeastRateShare * expected;
        if (short_now && !window.short_spell) {
            found.push_back({source.id(), kept, static_cast<std::uint64_t>(std::llround(expected)), seconds});
        }
        window = RateWindow{recorded, written, short_now, visibility};
    }
    return found;
}

std::optional<quorel_store::MediaUpdate> RecordingSession::duration_update(const RecordedSource& source,
                                                                         std::string& error) {
    if (!source.start_time) {
        error = "Unable to find start time for encoder";
    } else if (!source.end_time) {
        error = "Unable to find end time for encoder";
    } else {
        const double duration = seconds_of(*source.end_time) - seconds_of(*source.start_time);
        quorel_log::info(kTarget, "Finalized recording for source {} with duration {} (start: {}, end: {})",
                         source.id(), duration, seconds_of(*source.start_time), seconds_of(*source.end_time));
        return quorel_store::MediaUpdate{
            .source_id = source.id(), .media_id = source.media_id, .offset = std::nullopt, .duration = duration};
    }
    return std::nullopt;
}

void RecordingSession::kept_update(const RecordedSource& source, std::vector<quorel_store::MediaUpdate>& updates) {
    if (!source.failed() || !source.kept) {
        return;
    }
    quorel_log::info(kTarget, "Recording for source {} ended at its failure with duration {}", source.id(),
                     *source.kept);
    updates.push_back(quorel_store::MediaUpdate{
        .source_id = source.id(), .media_id = source.media_id, .offset = std::nullopt, .duration = source.kept});
}

boost::asio::awaitable<std::expected<RecordingSession::Finalized, RecordingSession::FinalizeError>>
RecordingSession::finalize(RecordingSession session, const LastVideoSamples& last_video_samples,
                           std::optional<Instant> deadline) {
    quorel_log::info(kTarget, "Finalizing recording session...");
    session.finalize_deadline_ = deadline;
    FinalizeError failure{.message = {}, .finished = Finalized{.context = session.context_, .updates = {}, .failures = {}}};
    // Only the first failure is reported; every worker is still asked to
    // finish, so that one source cannot cost the others their files.
    auto fail = [&](std::string message) {
        if (failure.message.empty()) {
            failure.message = std::move(message);
        }
    };
    for (RecordedSource& source : session.sources_) {
        source.worker.ages().keep_all();
    }
    // Before the repeated last frames, which are no captured frames.
    session.log_counts();
    Status synthetic = co_await session.send_synthetic_last_samples(last_video_samples);
    if (!synthetic) {
        fail(std::move(synthetic.error()));
    }
    if (Status owed = co_await session.send_owed_silence(); !owed) {
        fail(std::move(owed.error()));
    }
    std::vector<bool> asked(session.sources_.size(), false);
    for (std::size_t index = 0; index < session.sources_.size(); ++index) {
        RecordedSource& source = session.sources_[index];
        if (source.failed()) {
            continue;
        }
        if (Status sent = co_await session.send_waiting(source, encoder::Finalize{}); !sent) {
            fail(std::move(sent.error()));
        } else {
            asked[index] = !source.failed();
        }
    }
    std::vector<quorel_store::MediaUpdate>& updates = failure.finished.updates;
    for (std::size_t index = 0; index < session.sources_.size(); ++index) {
        RecordedSource& source = session.sources_[index];
        encoder::EncodeWorker& worker = source.worker;
        if (!asked[index]) {
            kept_update(source, updates);
            continue;
        }
        quorel_log::info(encoder::kTarget, "Finalizing encode worker for source {}", worker.source_id());
        std::optional<encoder::EncodeResponse> response;
        if (deadline) {
            auto answered = co_await quorel_async::timeout(*deadline - Clock::now(), worker.responses().recv_op());
            if (!answered) {
                // Released with the session, which waits a while longer for it.
                fail("Encode worker for source " + worker.source_id() + " did not finish its file in time");
                continue;
            }
            response = std::move(*answered);
        } else {
            response = co_await worker.responses().recv();
        }
        if (!response) {
            fail(std::string(kWorkerCrashed));
            continue;
        }
        if (auto* failed = std::get_if<encoder::EncodeFailed>(&*response)) {
            // A repeated last frame or the silence owed could not be written.
            session.drop_failed(source, std::move(failed->error), failed->kept, std::move(failed->write_error));
            worker.join();
            kept_update(source, updates);
            continue;
        }
        if (auto panicked = worker.join()) {
            quorel_log::error(encoder::kTarget, "Encode worker thread panicked: {}", *panicked);
            fail(std::string(kWorkerCrashed));
            continue;
        }
        if (auto* error = std::get_if<encoder::FinalizationError>(&*response)) {
            fail("Finalization error " + error->error);
            continue;
        }
        if (std::holds_alternative<encoder::WorkerCrashed>(*response)) {
            fail(std::string(kWorkerCrashed));
            continue;
        }
        if (!std::holds_alternative<encoder::FinalizationSuccess>(*response)) {
            fail("Finalization error Unexpected response: " + encoder::debug_text(*response));
            continue;
        }
        quorel_log::info(kTarget, "Finalized worker for source {}", worker.source_id());
        std::string missing;
        if (auto update = duration_update(source, missing)) {
            updates.push_back(std::move(*update));
        } else {
            fail(std::move(missing));
        }
    }
    failure.finished.failures = session.take_failures();
    if (!failure.message.empty()) {
        co_return std::unexpected(std::move(failure));
    }
    co_return std::move(failure.finished);
}

}  // namespace quorel::service::services::local_capture::record
