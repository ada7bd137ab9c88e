#include "service/services/local_capture/record.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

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

std::shared_ptr<const VideoSample> retime(std::shared_ptr<const VideoSample> sample, Time time) {
    return quorel_sample::video::RetimedVideoSample::create(std::move(sample), time);
}
std::shared_ptr<const AudioSample> retime(std::shared_ptr<const AudioSample> sample, Time time) {
    return quorel_sample::audio::RetimedAudioSample::create(std::move(sample), time);
}

constexpr std::uint32_t kLoggedSamples = 5;

// Block times jitter by a few milliseconds around where the data lies; a
// later block than this is one whose predecessors were lost.
constexpr double kAudioGapTolerance = 0.05;

// Silence in the format of a microphone's blocks.
class SilentAudioSample final : public AudioSample {
public:
    SilentAudioSample(const AudioSample& like, Time time, std::uint64_t frames)
        : rate_(like.sample_rate()),
          layout_(like.channel_layout()),
          time_(time),
          frames_(frames),
          values_(std::make_shared<const std::vector<float>>(frames * layout_.channels(), 0.0f)) {}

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

RecordingSession::RecordingSession(std::vector<encoder::EncodeWorker> workers,
                                   quorel_store::LocalCaptureRecordingContext context, MediaUpdateSender media_updates,
                                   NowFunction now, quorel_async::Executor executor)
    : workers_(std::move(workers)),
      context_(std::move(context)),
      media_updates_(std::move(media_updates)),
      now_(std::move(now)),
      clock_(now_()),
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
    std::vector<encoder::EncodeWorker> workers;
    std::unordered_map<std::string, std::size_t> worker_index;
    std::unordered_map<std::string, std::string> media_ids;
    std::unordered_map<std::string, std::uint32_t> framerates;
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
            id, encoder_options(kind, path->second.text, options.preferred_video_encoder),
            hooks.create_encoder);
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
        framerates.insert_or_assign(id, framerate_of(kind));
        worker_index.insert_or_assign(id, workers.size());
        workers.push_back(std::move(*worker));
        media_ids.insert_or_assign(id, media_id->second);
    }
    RecordingSession session(std::move(workers), std::move(options.context), std::move(media_updates),
                             std::move(hooks.now), co_await boost::asio::this_coro::executor);
    session.worker_index_ = std::move(worker_index);
    session.media_ids_ = std::move(media_ids);
    session.framerates_ = std::move(framerates);
    co_return session;
}

template <class Sample>
std::expected<std::shared_ptr<const Sample>, std::string> RecordingSession::accept_sample(
    const std::string& source_id, std::shared_ptr<const Sample> sample, bool recording_time) {
    if (!worker_index_.contains(source_id) || clock_.is_paused()) {
        return nullptr;
    }
    const Instant now = now_();
    last_received_at_.insert_or_assign(source_id, clock_.recorded_seconds(now));
    Time time = sample->time();
    if (!recording_time) {
        auto moved = time.checked_sub_duration(duration_of(clock_.paused_seconds(now)));
        if (!moved) {
            return std::unexpected("Failed to subtract pause duration from sample time: " + moved.error().message);
        }
        time = *moved;
    }
    std::shared_ptr<const Sample> retimed = retime(std::move(sample), time);
    if (!start_times_.contains(source_id)) {
        start_times_.insert_or_assign(source_id, time);
        const auto media_id = media_ids_.find(source_id);
        if (media_id == media_ids_.end()) {
            return std::unexpected("Unknown source " + source_id);
        }
        quorel_log::info(kTarget, "Setting start time for source {} to {} - Media {}", source_id, seconds_of(time),
                         media_id->second);
        send_media_start_times();
    }
    if (std::uint32_t& count = sample_counts_[source_id]; count < kLoggedSamples) {
        ++count;
        quorel_log::info(kTarget, "Received sample for source {} at time {}", source_id, seconds_of(time));
    }
    if (const auto previous = last_times_.find(source_id);
        previous != last_times_.end() && seconds_of(previous->second) > seconds_of(time)) {
        quorel_log::warn(kTarget, "Detected jump in start times for source {}, current {}, previous {}", source_id,
                         seconds_of(time), seconds_of(previous->second));
    }
    last_times_.insert_or_assign(source_id, time);
    const auto framerate = framerates_.find(source_id);
    auto end = time.checked_add_duration(
        duration_of(sample_seconds(*retimed, framerate == framerates_.end() ? 1 : framerate->second)));
    if (!end) {
        return std::unexpected(std::move(end.error().message));
    }
    end_times_.insert_or_assign(source_id, *end);
    return retimed;
}

std::expected<bool, std::string> RecordingSession::offer(const std::string& source_id, encoder::EncodeRequest request,
                                                         std::string_view kind) {
    auto offered = workers_[worker_index_.at(source_id)].requests().try_send(std::move(request));
    if (offered) {
        return true;
    }
    if (offered.error().kind == quorel_async::TrySendError<encoder::EncodeRequest>::Kind::Full) {
        quorel_log::warn(kTarget, "Skipped {} sample for source {}", kind, source_id);
        return false;
    }
    return std::unexpected(std::string(kWorkerCrashed));
}

Status RecordingSession::offer_audio(const std::string& source_id, std::shared_ptr<const AudioSample> block) {
    const Time time = block->time();
    const double rate = block->sample_rate();
    const auto written = audio_written_until_.find(source_id);
    // Blocks that come early or close together are written one after the
    // other: their data is all there, only their times are rough.
    Time reached = written == audio_written_until_.end() ? time : written->second;
    if (written != audio_written_until_.end() && seconds_of(time) - seconds_of(written->second) > kAudioGapTolerance) {
        const auto frames = static_cast<std::uint64_t>(std::llround((seconds_of(time) - seconds_of(reached)) * rate));
        quorel_log::warn(kTarget, "Filling {} s of missing audio for source {} with silence", frames / rate, source_id);
        auto queued = offer(source_id,
                            encoder::EncodeAudio{std::make_shared<SilentAudioSample>(*block, reached, frames)}, "audio");
        if (!queued) {
            return std::unexpected(std::move(queued.error()));
        }
        // The file reaches as far as what was queued: a skipped silence
        // takes its block along (the next block fills the whole gap), and a
        // block skipped after its silence leaves the file at the silence's end.
        if (!*queued) {
            end_times_.insert_or_assign(source_id, reached);
            return {};
        }
        auto filled = reached.checked_add_duration(duration_of(static_cast<double>(frames) / rate));
        if (!filled) {
            return std::unexpected(std::move(filled.error().message));
        }
        reached = *filled;
        audio_written_until_.insert_or_assign(source_id, reached);
    }
    auto until = reached.checked_add_duration(duration_of(static_cast<double>(block->samples()) / rate));
    if (!until) {
        return std::unexpected(std::move(until.error().message));
    }
    auto queued = offer(source_id, encoder::EncodeAudio{std::move(block)}, "audio");
    if (!queued) {
        return std::unexpected(std::move(queued.error()));
    }
    if (*queued) {
        audio_written_until_.insert_or_assign(source_id, *until);
    }
    // The duration reported is the file's: where the block times bunch up
    // (a microphone that delivers late, in bursts), the data runs past them.
    if (const auto reached_now = audio_written_until_.find(source_id); reached_now != audio_written_until_.end()) {
        end_times_.insert_or_assign(source_id, reached_now->second);
    }
    return {};
}

Status RecordingSession::push_video_sample(const std::string& source_id, std::shared_ptr<const VideoSample> sample) {
    auto accepted = accept_sample(source_id, std::move(sample), false);
    if (!accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    if (!*accepted) {
        return {};
    }
    auto queued = offer(source_id, encoder::EncodeVideo{std::move(*accepted)}, "video");
    if (!queued) {
        return std::unexpected(std::move(queued.error()));
    }
    return {};
}

Status RecordingSession::push_audio_sample(const std::string& source_id, std::shared_ptr<const AudioSample> sample) {
    auto accepted = accept_sample(source_id, std::move(sample), false);
    if (!accepted) {
        return std::unexpected(std::move(accepted.error()));
    }
    if (!*accepted) {
        return {};
    }
    return offer_audio(source_id, std::move(*accepted));
}

void RecordingSession::send_media_start_times() {
    if (media_ids_.empty()) {
        quorel_log::warn(kTarget, "Unable to send media start times, no sources registered");
        return;
    }
    if (std::ranges::any_of(media_ids_, [&](const auto& entry) { return !start_times_.contains(entry.first); })) {
        return;
    }
    double first = std::numeric_limits<double>::infinity();
    for (const auto& [source_id, media_id] : media_ids_) {
        first = std::min(first, seconds_of(start_times_.at(source_id)));
    }
    if (!std::isfinite(first)) {
        quorel_log::warn(kTarget, "Unable to send media start times, no sources registered");
        return;
    }
    double span = 0;
    for (const auto& [source_id, media_id] : media_ids_) {
        span = std::max(span, seconds_of(start_times_.at(source_id)) - first);
    }
    for (const auto& [source_id, media_id] : media_ids_) {
        const double offset = span - (seconds_of(start_times_.at(source_id)) - first);
        quorel_log::info(kTarget, "Sending media start time for source {} with offset {}", source_id, offset);
        quorel_async::spawn(executor_, send_media_update(media_updates_, quorel_store::MediaUpdate{
                                                                             .source_id = source_id,
                                                                             .media_id = media_id,
                                                                             .offset = offset,
                                                                             .duration = std::nullopt,
                                                                         }));
    }
}

void RecordingSession::pause() { clock_.pause(now_()); }

void RecordingSession::resume() { clock_.resume(now_()); }

bool RecordingSession::is_paused() const { return clock_.is_paused(); }

double RecordingSession::recorded_seconds() const { return clock_.recorded_seconds(now_()); }

boost::asio::awaitable<Status> RecordingSession::send_synthetic_last_samples(
    const LastVideoSamples& last_video_samples) {
    for (const auto& [source_id, media_id] : media_ids_) {
        const auto received_at = last_received_at_.find(source_id);
        const auto last_time = last_times_.find(source_id);
        if (received_at == last_received_at_.end() || last_time == last_times_.end()) {
            continue;
        }
        // Measured in recording time: a pause since the last frame is no
        // part of the file.
        const double elapsed = std::max(0.0, clock_.recorded_seconds(now_()) - received_at->second);
        auto synthetic_time = last_time->second.checked_add_duration(duration_of(elapsed));
        if (!synthetic_time) {
            co_return std::unexpected(std::move(synthetic_time.error().message));
        }
        const auto last_sample = last_video_samples.find(source_id);
        if (last_sample == last_video_samples.end()) {
            continue;
        }
        const auto end_time = end_times_.find(source_id);
        if (end_time == end_times_.end()) {
            co_return std::unexpected(std::string("Unable to find last time for source"));
        }
        if (seconds_of(end_time->second) >= seconds_of(*synthetic_time)) {
            continue;
        }
        quorel_log::info(kTarget,
                         "Sending synthetic last sample for source {} at {}. Last sample time: {} with elapsed time {}",
                         source_id, seconds_of(*synthetic_time), seconds_of(last_time->second), elapsed);
        // Its time is recording time already: the pauses are not taken off
        // a second time.
        auto accepted = accept_sample(source_id, retime(last_sample->second, *synthetic_time), true);
        if (!accepted) {
            co_return std::unexpected(std::move(accepted.error()));
        }
        // Waits for room like the `Finalize` behind it: skipped, the file
        // would end before the duration that is reported for it.
        encoder::EncodeRequest request = encoder::EncodeVideo{std::move(*accepted)};
        auto sent = co_await workers_[worker_index_.at(source_id)].requests().send(std::move(request));
        if (!sent) {
            co_return std::unexpected(std::string(kWorkerCrashed));
        }
    }
    co_return Status();
}

std::optional<quorel_store::MediaUpdate> RecordingSession::duration_update(const std::string& source_id,
                                                                         std::string& error) const {
    const auto media_id = media_ids_.find(source_id);
    const auto start = start_times_.find(source_id);
    const auto end = end_times_.find(source_id);
    if (media_id == media_ids_.end()) {
        error = "Unable to find media id";
    } else if (start == start_times_.end()) {
        error = "Unable to find start time for encoder";
    } else if (end == end_times_.end()) {
        error = "Unable to find end time for encoder";
    } else {
        const double duration = seconds_of(end->second) - seconds_of(start->second);
        quorel_log::info(kTarget, "Finalized recording for source {} with duration {} (start: {}, end: {})",
                         source_id, duration, seconds_of(start->second), seconds_of(end->second));
        return quorel_store::MediaUpdate{
            .source_id = source_id, .media_id = media_id->second, .offset = std::nullopt, .duration = duration};
    }
    return std::nullopt;
}

boost::asio::awaitable<std::expected<RecordingSession::Finalized, RecordingSession::FinalizeError>>
RecordingSession::finalize(RecordingSession session, const LastVideoSamples& last_video_samples) {
    quorel_log::info(kTarget, "Finalizing recording session...");
    FinalizeError failure{.message = {}, .finished = Finalized{.context = session.context_, .updates = {}}};
    // Only the first failure is reported; every worker is still asked to
    // finish, so that one source cannot cost the others their files.
    auto fail = [&](std::string message) {
        if (failure.message.empty()) {
            failure.message = std::move(message);
        }
    };
    Status synthetic = co_await session.send_synthetic_last_samples(last_video_samples);
    if (!synthetic) {
        fail(std::move(synthetic.error()));
    }
    std::vector<bool> asked(session.workers_.size(), false);
    for (std::size_t index = 0; index < session.workers_.size(); ++index) {
        auto sent = co_await session.workers_[index].requests().send(encoder::Finalize{});
        if (sent) {
            asked[index] = true;
        } else {
            fail(std::string(kWorkerCrashed));
        }
    }
    std::vector<quorel_store::MediaUpdate>& updates = failure.finished.updates;
    for (std::size_t index = 0; index < session.workers_.size(); ++index) {
        encoder::EncodeWorker& worker = session.workers_[index];
        if (!asked[index]) {
            continue;
        }
        quorel_log::info(encoder::kTarget, "Finalizing encode worker for source {}", worker.source_id());
        std::optional<encoder::EncodeResponse> response = co_await worker.responses().recv();
        if (!response) {
            // Left to end by itself.
            fail(std::string(kWorkerCrashed));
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
        if (auto update = session.duration_update(worker.source_id(), missing)) {
            updates.push_back(std::move(*update));
        } else {
            fail(std::move(missing));
        }
    }
    if (!failure.message.empty()) {
        co_return std::unexpected(std::move(failure));
    }
    co_return std::move(failure.finished);
}

}  // namespace quorel::service::services::local_capture::record
