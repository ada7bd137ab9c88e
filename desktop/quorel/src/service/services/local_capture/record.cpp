/*
 * Records several capture sources at once, each into its own file through its own encode worker.
 * `start` spawns the workers and waits for each to report ready. Pushed samples then go through
 * `accept_sample`, which takes the pauses off their capture time, drops or cuts what lies past the
 * stop and keeps the per-source times, and `offer` hands them to the worker's queue without
 * waiting. Lost audio is owed as silence so that later blocks keep their place, while lost video
 * frames are simply missing. `finalize` runs last: it fills each file up to its end, asks the
 * workers to finish and gathers their durations. A worker that fails costs its own source only,
 * and its error is kept until `take_failures` hands it out.
 */
#include "service/services/local_capture/record.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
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

// Times may differ in timescale, so this file compares them as seconds rather than by their raw
// values.
double seconds_of(const Time& time) { return static_cast<double>(time.value) / static_cast<double>(time.timescale); }

double elapsed_seconds(Instant since, Instant now) { return std::chrono::duration<double>(now - since).count(); }

// Splits seconds into whole seconds and nanoseconds. A negative or non-finite value panics, so
// callers that subtract clock readings have to clamp the result first, as
// `send_synthetic_last_samples` does.
quorel_time::Duration duration_of(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        quorel_panic::panic(fmt::format("Invalid recording duration: {} s", seconds));
    }
    double whole = std::floor(seconds);
    auto nanoseconds = static_cast<std::uint32_t>(std::llround((seconds - whole) * 1e9));
    // Rounding can fill the second up: 1.9999999999 s gives whole 1 and 1,000,000,000 ns, which is
    // carried over to 2 s and 0 ns.
    if (nanoseconds >= 1'000'000'000U) {
        whole += 1;
        nanoseconds = 0;
    }
    return {static_cast<std::uint64_t>(whole), nanoseconds};
}

// The length a sample covers in its file.
double sample_seconds(const VideoSample&, std::uint32_t framerate) { return 1.0 / framerate; }
// A block's length comes from its own frames: 480 frames at 48,000 Hz last 0.01 s. The frame rate
// is taken only so that `accept_sample` can call one name for both kinds of sample.
double sample_seconds(const AudioSample& sample, std::uint32_t) {
    return static_cast<double>(sample.samples()) / static_cast<double>(sample.sample_rate());
}

// A block that runs past the stop loses its frames from the stop on; a
// frame is kept whole.
std::shared_ptr<const VideoSample> cut_at(std::shared_ptr<const VideoSample> sample, const std::optional<Time>&) {
    return sample;
}
// Declared ahead of its body, which needs `TruncatedAudioSample` from further down.
std::shared_ptr<const AudioSample> cut_at(std::shared_ptr<const AudioSample> sample, const std::optional<Time>& stop);

// The sample is wrapped with a new time. The two overloads let the template `accept_sample` treat
// video and audio alike.
std::shared_ptr<const VideoSample> retime(std::shared_ptr<const VideoSample> sample, Time time) {
    return quorel_sample::video::RetimedVideoSample::create(std::move(sample), time);
}
std::shared_ptr<const AudioSample> retime(std::shared_ptr<const AudioSample> sample, Time time) {
    return quorel_sample::audio::RetimedAudioSample::create(std::move(sample), time);
}

// How many samples of each source are logged on arrival, so that the log shows the start of a take
// without a line for every frame.
constexpr std::uint32_t kLoggedSamples = 5;

// A microphone's blocks are timed by its samples and follow each other
// without a hole; the clock jumps only across a gap of the source, of half a
// second or more. Less than this is a drift the clock works off itself.
constexpr double kAudioGapTolerance = 0.25;

// The first `frames` frames of a block: the part of the last block of a take
// that lies before the stop.
class TruncatedAudioSample final : public AudioSample {
public:
    // `frames` must not exceed the inner block's frames, since `Data::samples` takes that many
    // values off the front of its buffer. `cut_at` builds this type only when fewer frames are
    // left.
    TruncatedAudioSample(std::shared_ptr<const AudioSample> inner, std::uint64_t frames)
        : inner_(std::move(inner)), frames_(frames) {}

    quorel_sample::AudioSampleFormat format() const override { return inner_->format(); }
    std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override { return inner_->channel_layout(); }
    Time time() const override { return inner_->time(); }
    std::uint64_t samples() const override { return frames_; }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override {
        // The buffer is counted in values, one per channel and frame: 100 frames of a stereo block
        // are 200 values.
        return std::make_unique<Data>(inner_->data(), frames_ * inner_->channel_layout().channels());
    }

private:
    // Not shared: a consumer of the buffer would see all of it.
    class Data final : public quorel_sample::AudioSampleData {
    public:
        Data(std::unique_ptr<quorel_sample::AudioSampleData> inner, std::size_t values)
            : inner_(std::move(inner)), values_(values) {}
        std::span<const float> samples() const override { return inner_->samples().first(values_); }

    private:
        // Owned here, so the span that `samples` returns stays valid as long as this object does.
        std::unique_ptr<quorel_sample::AudioSampleData> inner_;
        std::size_t values_;
    };

    std::shared_ptr<const AudioSample> inner_;
    std::uint64_t frames_;
};

// Silence in the format of a microphone's blocks.
class SilentAudioSample final : public AudioSample {
public:
    // `layout_` is declared before `values_` and therefore initialised first; the size of the
    // buffer depends on it. Moving the members around would read an unset layout.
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
    // Each call hands out the same zero-filled buffer by shared ownership, so asking for the data
    // again allocates no new samples and the buffer may outlive this block.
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

// After the stop: a frame that starts at the stop is the last one (it lasts
// up to the stop and beyond), a block that starts there has nothing before it.
bool past(const VideoSample&, const Time& time, const Time& stop) { return seconds_of(time) > seconds_of(stop); }
bool past(const AudioSample&, const Time& time, const Time& stop) { return seconds_of(time) >= seconds_of(stop); }

// Counts the whole frames that fit between the block's start and the stop. A block at 9.99 s with
// a stop at 10.0 s and 48,000 Hz keeps 480 frames; if it had 960, the later half is cut off. The
// added 1e-6 of a frame keeps a product such as 479.9999999 from being floored to 479.
std::shared_ptr<const AudioSample> cut_at(std::shared_ptr<const AudioSample> sample, const std::optional<Time>& stop) {
    if (!stop) {
        return sample;
    }
    // Frames whose start lies before the stop, a rounding error apart.
    const auto before = static_cast<std::uint64_t>(std::max(
        0.0, std::floor((seconds_of(*stop) - seconds_of(sample->time())) * sample->sample_rate() + 1e-6)));
    // The block ends at or before the stop and passes unwrapped. What goes on from here has fewer
    // frames than its block, as `TruncatedAudioSample` requires.
    if (before >= sample->samples()) {
        return sample;
    }
    return std::make_shared<TruncatedAudioSample>(std::move(sample), before);
}

// Rounds to the nearest tick and keeps the timescale of `time`: 0.01 s at a timescale of 48,000
// adds 480 ticks. Negative seconds move the time back.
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
        // No real rate but a mark: `log_counts` and `rate_shortfalls` take a rate of 1 or less to
        // mean blocks of varying length, for which no number of frames can be expected.
        case SourceKind::Tag::Microphone:
            return 1;
    }
    return 1;
}

// A microphone is written as WAV without video and ignores `preferred`; the other kinds take the
// preferred encoder and their nominal frame rate.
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
    // Sender and update are parameters by value, so they live in the coroutine while the send is
    // suspended and do not depend on the session that spawned it. A closed channel is only logged,
    // as nobody waits for the result.
    if (auto sent = co_await sender.send(std::move(update)); !sent) {
        quorel_log::error(kTarget, "Failed to send media start time: channel closed");
    }
}

}  // namespace

// The result follows the order of `ids`, not that of `sources`. One unknown id fails the whole
// lookup, so a recording is never begun with part of what was asked for.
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

// Closes the running stretch into the recorded total and opens a pause. A second call while paused
// returns early, which keeps the pause's first instant.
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

// The mirror of `pause`: the open pause goes into the paused total and a new running stretch
// begins. Calling it while running changes nothing, so the stretch under way is not lost.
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

// Counts a pause still open up to `now`, so the value grows during a pause and stands still while
// running.
double RecordingClock::paused_seconds(Instant now) const {
    return paused_seconds_ + (paused_since_ ? elapsed_seconds(*paused_since_, now) : 0.0);
}

// Running from 0 s, paused at 5 s and resumed at 8 s, the clock reads 5 + 2 = 7 s recorded and 3 s
// paused at 10 s.
double RecordingClock::recorded_seconds(Instant now) const {
    return recorded_seconds_ + (running_since_ ? elapsed_seconds(*running_since_, now) : 0.0);
}

// `clock_` is started by calling `now_`, so the class has to declare `now_` before `clock_`:
// members are initialised in the order of their declaration, not of this list.
RecordingSession::RecordingSession(std::vector<encoder::EncodeWorker> workers,
                                   quorel_store::LocalCaptureRecordingContext context, MediaUpdateSender media_updates,
                                   NowFunction now, quorel_async::Executor executor)
    : workers_(std::move(workers)),
      context_(std::move(context)),
      media_updates_(std::move(media_updates)),
      now_(std::move(now)),
      clock_(now_()),
      executor_(std::move(executor)) {}

// Starts the workers one after the other and returns a session only when each has answered with
// success. An error on any source ends the start, and the workers held so far are released with
// the local vector.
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
    std::unordered_map<std::string, SourceKind::Tag> kinds;
    for (const auto& source : sources) {
        const std::string id = source->id();
        // The path is found in two steps, from source id to media id and from media id to path; a
        // gap in either map fails the start.
        const auto media_id = options.destination_ids.find(id);
        if (media_id == options.destination_ids.end()) {
            co_return std::unexpected("No destination ID for source " + id);
        }
        const auto path = options.destination_paths.find(media_id->second);
        if (path == options.destination_paths.end()) {
            co_return std::unexpected("No destination path for media ID " + media_id->second);
        }
        const SourceKind kind = source->kind();
        // Microphones get a queue capacity of their own, as their samples are blocks rather than
        // single frames.
        auto worker = encoder::EncodeWorker::spawn(
            id, encoder_options(kind, path->second.text, options.preferred_video_encoder), hooks.create_encoder,
            kind.tag == SourceKind::Tag::Microphone ? encoder::kAudioChannelCapacity : encoder::kChannelCapacity);
        if (!worker) {
            co_return std::unexpected(std::move(worker.error()));
        }
        // The first response tells whether the encoder could be set up. Taking it here also clears
        // the channel, because `poll_failure` later treats whatever it finds there as the end of
        // the source.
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
        kinds.insert_or_assign(id, kind.tag);
        // Taken before the push, so the size is the position the worker is about to get.
        // `workers_` must not be reordered afterwards, since `offer` and `send_waiting` look
        // workers up by this index.
        worker_index.insert_or_assign(id, workers.size());
        workers.push_back(std::move(*worker));
        media_ids.insert_or_assign(id, media_id->second);
    }
    // The executor of this coroutine is kept because the sample path is made of plain functions,
    // which need it to spawn the media updates.
    RecordingSession session(std::move(workers), std::move(options.context), std::move(media_updates),
                             std::move(hooks.now), co_await boost::asio::this_coro::executor);
    session.worker_index_ = std::move(worker_index);
    session.media_ids_ = std::move(media_ids);
    session.framerates_ = std::move(framerates);
    session.kinds_ = std::move(kinds);
    co_return session;
}

// The gate for every sample, repeated last frames included. A null result without an error means
// the sample is to be dropped; an error is left for time arithmetic that fails or a source without
// a media id. With `recording_time` set, the sample's time has the pauses taken off already.
template <class Sample>
std::expected<std::shared_ptr<const Sample>, std::string> RecordingSession::accept_sample(
    const std::string& source_id, std::shared_ptr<const Sample> sample, bool recording_time) {
    // The repeated last frames are in recording time already: none while paused.
    if (!worker_index_.contains(source_id) || failed(source_id) || (recording_time && clock_.is_paused())) {
        return nullptr;
    }
    const Instant now = now_();
    Time time = sample->time();
    if (!recording_time) {
        // A sample arrives a while after it was captured (a block up to
        // seconds, a frame that waited in a queue): it belongs to the pause
        // it was captured in, not to the one it arrives in.
        const std::optional<double> paused = pauses_before(seconds_of(time));
        // Captured during a pause, so it belongs to no part of the file.
        if (!paused) {
            return nullptr;
        }
        // Turns capture time into recording time: a frame captured at 100 s after 3 s of finished
        // pauses gets 97 s. Files therefore have no hole where the recording was paused.
        auto moved = time.checked_sub_duration(duration_of(*paused));
        if (!moved) {
            return std::unexpected("Failed to subtract pause duration from sample time: " + moved.error().message);
        }
        time = *moved;
    }
    // Compared only after the subtraction, as `stop_time_` is in recording time as well.
    if (stop_time_ && past(*sample, time, *stop_time_)) {
        return nullptr;
    }
    // The arrival is kept in recorded seconds, so that `send_synthetic_last_samples` can tell how
    // much recording went by since, without the pauses.
    last_received_at_.insert_or_assign(source_id, clock_.recorded_seconds(now));
    // Retimed first and cut second: `cut_at` reads the sample's own time and sets it against a
    // stop in recording time. `sample` is moved from here on, so the rest uses `retimed`.
    std::shared_ptr<const Sample> retimed = cut_at(retime(std::move(sample), time), stop_time_);
    ++counts_[source_id].received;
    // Only the first sample accepted sets the start, which the offsets and the duration are both
    // measured from.
    if (!start_times_.contains(source_id)) {
        start_times_.insert_or_assign(source_id, time);
        const auto media_id = media_ids_.find(source_id);
        if (media_id == media_ids_.end()) {
            return std::unexpected("Unknown source " + source_id);
        }
        quorel_log::info(kTarget, "Setting start time for source {} to {} - Media {}", source_id, seconds_of(time),
                         media_id->second);
        // Called at the first sample of each source, but it sends nothing until all of them have
        // started; in effect the last source to start triggers it.
        send_media_start_times();
    }
    if (std::uint32_t& count = sample_counts_[source_id]; count < kLoggedSamples) {
        ++count;
        quorel_log::info(kTarget, "Received sample for source {} at time {}", source_id, seconds_of(time));
    }
    if (const auto previous = last_times_.find(source_id);
        previous != last_times_.end() && seconds_of(previous->second) > seconds_of(time)) {
        // A step back in time is only logged. The sample still goes on, and its time becomes the
        // new last time.
        quorel_log::warn(kTarget, "Detected jump in start times for source {}, current {}, previous {}", source_id,
                         seconds_of(time), seconds_of(previous->second));
    }
    last_times_.insert_or_assign(source_id, time);
    const auto framerate = framerates_.find(source_id);
    // The end is the sample's time plus its length, for video one frame interval. For audio
    // `offer_audio` replaces it with the end of the file as written, silence included.
    auto end = time.checked_add_duration(
        duration_of(sample_seconds(*retimed, framerate == framerates_.end() ? 1 : framerate->second)));
    if (!end) {
        return std::unexpected(std::move(end.error().message));
    }
    end_times_.insert_or_assign(source_id, *end);
    return retimed;
}

// Hands a request to the source's worker without waiting, so capture is never held up by a slow
// encoder. False means the request was not queued, because the queue is full or the source has
// failed; callers tell the two apart with `failed`.
std::expected<bool, std::string> RecordingSession::offer(const std::string& source_id, encoder::EncodeRequest request,
                                                         std::string_view kind, bool counted) {
    if (failed(source_id)) {
        return false;
    }
    // `at` throws for an unknown source. Samples get here only after `accept_sample` has checked
    // that the source has a worker.
    encoder::EncodeWorker& worker = workers_[worker_index_.at(source_id)];
    auto offered = worker.requests().try_send(std::move(request));
    if (offered) {
        return true;
    }
    if (offered.error().kind == quorel_async::TrySendError<encoder::EncodeRequest>::Kind::Full) {
        // Silence is passed with `counted` false: it stands in for blocks already counted as lost
        // or never captured, and would otherwise appear as a further loss.
        if (counted) {
            ++counts_[source_id].dropped_at_queue;
        }
        // Audio is left out because `offer_audio` logs a full queue itself, once per spell instead
        // of once per block.
        if (kind != "audio") {
            quorel_log::warn(kTarget, "Skipped {} sample for source {}", kind, source_id);
        }
        return false;
    }
    // The worker ended: it answered why before it let go of its requests.
    poll_failure(worker);
    // No reason was waiting in the responses, so the source is recorded as crashed. Without this
    // the closed queue would be tried again for each sample.
    if (!failed(source_id)) {
        drop_failed(source_id, std::string(kWorkerCrashed));
    }
    return false;
}

// The first error of a source wins and later ones are ignored. It is stored twice: `unreported_`
// is emptied by `take_failures`, while `failures_` keeps it for the rest of the session.
void RecordingSession::drop_failed(const std::string& source_id, std::string error) {
    if (failed(source_id)) {
        return;
    }
    quorel_log::error(kTarget, "Source {} stopped recording: {}", source_id, error);
    const auto media_id = media_ids_.find(source_id);
    unreported_.push_back(
        {source_id, media_id == media_ids_.end() ? std::string() : media_id->second, error});
    // The error is moved last, after the log line and the report have made use of it.
    failures_.insert_or_assign(source_id, std::move(error));
}

// Looks for an answer without waiting. While recording, no answer is expected from a worker, so
// one of another kind than `EncodeFailed` also ends the source.
void RecordingSession::poll_failure(encoder::EncodeWorker& worker) {
    if (failed(worker.source_id())) {
        return;
    }
    auto response = worker.responses().try_recv();
    if (!response) {
        return;
    }
    if (auto* failure = std::get_if<encoder::EncodeFailed>(&*response)) {
        drop_failed(worker.source_id(), std::move(failure->error));
    } else {
        drop_failed(worker.source_id(), "Unexpected response: " + encoder::debug_text(*response));
    }
}

// Asks the workers first, so a failure is found even for a source that currently sends no samples.
// The exchange empties the list, and each failure is handed out once.
std::vector<RecordingSession::SourceFailure> RecordingSession::take_failures() {
    for (encoder::EncodeWorker& worker : workers_) {
        poll_failure(worker);
    }
    return std::exchange(unreported_, {});
}

// Keeps the audio file on time although blocks may be missing. `written_until` is the end of what
// was queued and `owed_frames` the silence still to follow it. If a block of 4,800 frames at
// 48,000 Hz finds the queue full at 2.0 s, 4,800 frames are owed; the next block, at 2.1 s, first
// sends that silence for 2.0 to 2.1 s and then goes out itself.
Status RecordingSession::offer_audio(const std::string& source_id, std::shared_ptr<const AudioSample> block) {
    const Time time = block->time();
    const double rate = block->sample_rate();
    AudioProgress& progress = audio_progress_[source_id];
    // Kept as the model for rate and channels of the silence that `send_owed_silence` may have to
    // write when no further block comes.
    last_audio_blocks_.insert_or_assign(source_id, block);
    if (!progress.written_until) {
        // The first block sets the origin, so a microphone that starts late gets no silence in
        // front; `send_media_start_times` accounts for that delay by an offset.
        progress.written_until = time;
    }
    const double owed = static_cast<double>(progress.owed_frames) / rate;
    // What is owed already is taken off, or a lost block would be counted again as a gap. A block
    // at 12.0 s after 10.0 s written and nothing owed leaves a gap of 2 s, which is 96,000 frames
    // at 48,000 Hz. Overlaps and gaps up to the tolerance are left alone.
    if (const double gap = seconds_of(time) - seconds_of(*progress.written_until) - owed; gap > kAudioGapTolerance) {
        const auto frames = static_cast<std::uint64_t>(std::llround(gap * rate));
        quorel_log::warn(kTarget, "Filling {} s of missing audio for source {} with silence",
                         static_cast<double>(frames) / rate, source_id);
        progress.owed_frames += frames;
    }
    // What is owed goes first: silence for a gap of the source, and for
    // blocks that found the queue full, so that what follows keeps its time.
    while (progress.owed_frames > 0) {
        // At 48,000 Hz, 120,000 owed frames go out as 48,000, 48,000 and 24,000.
        const std::uint64_t chunk = std::min(progress.owed_frames, silence_chunk_frames(*block));
        auto queued = offer(source_id,
                            encoder::EncodeAudio{std::make_shared<SilentAudioSample>(*block, *progress.written_until,
                                                                                     chunk)},
                            "audio", false);
        if (!queued) {
            return std::unexpected(std::move(queued.error()));
        }
        // The queue is full or the worker is gone. What is left stays owed and is tried again with
        // the next block.
        if (!*queued) {
            break;
        }
        // Both values move only once the chunk is queued, and by the same length, so their sum,
        // the file's end, does not change.
        progress.written_until = plus_seconds(*progress.written_until, static_cast<double>(chunk) / rate);
        progress.owed_frames -= chunk;
    }
    // Read now because the block is moved into the request below, while its length is needed after
    // that.
    const std::uint64_t frames = block->samples();
    bool queued_block = false;
    // The block may go only when no silence is left before it; queued ahead of the silence it
    // would sound too early in the file.
    if (progress.owed_frames == 0) {
        auto queued = offer(source_id, encoder::EncodeAudio{std::move(block)}, "audio");
        if (!queued) {
            return std::unexpected(std::move(queued.error()));
        }
        queued_block = *queued;
    } else {
        // The block was not even offered, so `offer` could not count it. It is lost to the same
        // full queue and is counted here.
        ++counts_[source_id].dropped_at_queue;
    }
    // A worker found gone is no full queue: the source is dropped.
    if (failed(source_id)) {
        return {};
    }
    if (queued_block) {
        // Moves by the frames queued rather than to the end of the block's own time, so it stays a
        // measure of the file's length. Small differences to the source's clock remain in the gap
        // computed for the next block.
        progress.written_until = plus_seconds(*progress.written_until, static_cast<double>(frames) / rate);
        progress.full = false;
    } else {
        // The lost block turns into silence of the same length, which holds its place for the
        // blocks that follow.
        progress.owed_frames += frames;
        if (!progress.full) {
            // Logged once per spell: the flag is cleared only when a block gets into the queue
            // again.
            progress.full = true;
            quorel_log::error(kTarget,
                              "Skipped audio sample for source {}: its queue of {} blocks ({:.2f} s) is full; the "
                              "blocks lost are replaced by silence",
                              source_id, encoder::kAudioChannelCapacity,
                              static_cast<double>(encoder::kAudioChannelCapacity * frames) / rate);
        }
    }
    // The file's end, with the silence still owed to it.
    end_times_.insert_or_assign(
        source_id, plus_seconds(*progress.written_until, static_cast<double>(progress.owed_frames) / rate));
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
    // The returned bool is not needed: a frame that finds the queue full is left out, and the
    // frames after it carry their own times.
    auto queued = offer(source_id, encoder::EncodeVideo{std::move(*accepted)}, "video");
    if (!queued) {
        return std::unexpected(std::move(queued.error()));
    }
    return {};
}

// The same gate as for video, but a lost block has to be made up for, so the accepted one goes to
// `offer_audio` instead of straight to `offer`.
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

// Sends each source its offset once all registered sources have a start time. Before that there is
// no telling which one starts first or how far apart they lie.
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
        // The earliest source gets the largest offset and the latest gets 0. With starts at 10.0 s
        // and 10.4 s the span is 0.4 s, so the offsets are 0.4 and 0.0.
        const double offset = span - (seconds_of(start_times_.at(source_id)) - first);
        quorel_log::info(kTarget, "Sending media start time for source {} with offset {}", source_id, offset);
        // Sending may have to wait for room, and this is a plain function on the sample path, so
        // each update is spawned as a coroutine of its own.
        quorel_async::spawn(executor_, send_media_update(media_updates_, quorel_store::MediaUpdate{
                                                                             .source_id = source_id,
                                                                             .media_id = media_id,
                                                                             .offset = offset,
                                                                             .duration = std::nullopt,
                                                                         }));
    }
}

// Fixes the end of the take. Samples may still arrive afterwards, and `accept_sample` keeps what
// was captured before this instant. Later calls do not move the stop.
void RecordingSession::mark_stop() {
    if (stop_time_) {
        return;
    }
    const Instant now = now_();
    // Kept because the clock may run on while the last audio is awaited; that wait must not count
    // as recording.
    stop_recorded_seconds_ = clock_.recorded_seconds(now);
    // The service's instants and the capture times are both on the monotonic clock.
    const std::int64_t capture_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Brought into recording time by the same subtraction as the samples: a stop at 100 s after 3
    // s of pauses lies at 97 s. During an open pause the result is the pause's beginning: paused
    // at 90 s and stopped at 95 s gives 90 s.
    stop_time_ = Time{capture_nanos - std::llround(clock_.paused_seconds(now) * 1e9), 1'000'000'000};
}

// Tells whether the wait for audio after the stop may end. Sources without a block so far have no
// entry in `audio_progress_` and hold nothing up; without a stop there is nothing to wait for.
// Silence still owed counts as reached, since `end_times_` includes it.
bool RecordingSession::audio_reached_stop() const {
    if (!stop_time_) {
        return true;
    }
    return std::ranges::all_of(audio_progress_, [&](const auto& entry) {
        const auto end = end_times_.find(entry.first);
        // A block's frames are whole: the last one ends within a frame of it.
        return end == end_times_.end() || seconds_of(end->second) >= seconds_of(*stop_time_) - 1e-3;
    });
}

namespace {

// Seconds on the clock the capture times use, so pause limits and sample times can be compared
// directly.
double capture_seconds(Instant instant) { return std::chrono::duration<double>(instant.time_since_epoch()).count(); }

}  // namespace

// Sums the pauses that ended by the capture time, or returns nothing if it falls into one. A pause
// includes its start but not its end: with pauses from 10 to 13 and from 20 to 22, a sample of 15
// gives 3, one of 21 gives nothing and one of 22 gives 5. A late sample is thus not charged for a
// pause that began after its capture.
std::optional<double> RecordingSession::pauses_before(double capture_time) const {
    // An open pause has no end yet, so whatever was captured from its start on falls into it.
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
    // Checked before `clock_.pause`, after which `is_paused` would be true. A repeated call leaves
    // the start of the open pause where it is.
    if (!clock_.is_paused()) {
        open_pause_ = capture_seconds(now_());
    }
    clock_.pause(now_());
}

void RecordingSession::resume() {
    // The open pause is closed while the clock still counts as paused; after `clock_.resume` this
    // test would fail and the pause would never reach `pauses_`.
    if (clock_.is_paused() && open_pause_) {
        pauses_.emplace_back(*open_pause_, capture_seconds(now_()));
        open_pause_.reset();
    }
    clock_.resume(now_());
}

bool RecordingSession::is_paused() const { return clock_.is_paused(); }

double RecordingSession::recorded_seconds() const { return clock_.recorded_seconds(now_()); }

// A screen that does not change may deliver no frames for a while, so a file could end well before
// the stop. This repeats the last frame of such a source near the end, and the file then covers
// the whole take.
boost::asio::awaitable<Status> RecordingSession::send_synthetic_last_samples(
    const LastVideoSamples& last_video_samples) {
    for (const auto& [source_id, media_id] : media_ids_) {
        const auto received_at = last_received_at_.find(source_id);
        const auto last_time = last_times_.find(source_id);
        // Without an accepted sample there is no time to continue from, and a failed source takes
        // no more samples.
        if (failed(source_id) || received_at == last_received_at_.end() || last_time == last_times_.end()) {
            continue;
        }
        // Measured in recording time: a pause since the last frame is no
        // part of the file.
        const double elapsed =
            std::max(0.0, stop_recorded_seconds_.value_or(clock_.recorded_seconds(now_())) - received_at->second);
        // The fallback when no stop was marked: the last sample's time plus the recording that
        // passed since its arrival. A sample at 20.0 s that arrived 0.5 s of recording ago is
        // repeated at 20.5 s.
        auto synthetic_time = last_time->second.checked_add_duration(duration_of(elapsed));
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
            const auto framerate = framerates_.find(source_id);
            const double frame = 1.0 / (framerate == framerates_.end() ? 1.0 : static_cast<double>(framerate->second));
            reach = *stop_time_;
            const Time before_stop = plus_seconds(reach, -frame);
            const Time after_last = plus_seconds(last_time->second, frame);
            // The repeat starts one frame before the stop, so that it ends there. At 60 frames a
            // second with a stop at 30.0 s, a last frame at 29.0 s is repeated at about 29.983 s.
            // A last frame at 29.975 s puts that too close, so the repeat starts one frame after
            // it, at about 29.992 s.
            synthetic_time = seconds_of(before_stop) >= seconds_of(after_last) ? before_stop : after_last;
        }
        const auto last_sample = last_video_samples.find(source_id);
        // A source without a kept video frame has nothing to repeat and is passed over.
        if (last_sample == last_video_samples.end()) {
            continue;
        }
        const auto end_time = end_times_.find(source_id);
        if (end_time == end_times_.end()) {
            co_return std::unexpected(std::string("Unable to find last time for source"));
        }
        // The last sample already covers the time to reach, so a repeat would only lengthen the
        // file.
        if (seconds_of(end_time->second) >= seconds_of(reach)) {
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
        if (Status sent = co_await send_waiting(source_id, std::move(request)); !sent) {
            co_return sent;
        }
    }
    co_return Status();
}

// Used at the end of a take, where nothing may be skipped: unlike `offer` it waits for room in the
// queue. Success means the request was queued or the source has failed; callers who need to know
// which must ask `failed`.
boost::asio::awaitable<Status> RecordingSession::send_waiting(const std::string& source_id,
                                                              encoder::EncodeRequest request) {
    encoder::EncodeWorker& worker = workers_[worker_index_.at(source_id)];
    bool sent = false;
    if (finalize_deadline_) {
        // The deadline is one instant for the whole of `finalize`, so each wait gets only the time
        // the earlier ones have left.
        auto outcome = co_await quorel_async::timeout(*finalize_deadline_ - Clock::now(),
                                                      worker.requests().send_op(std::move(request)));
        if (!outcome) {
            co_return std::unexpected("Encode worker for source " + source_id + " did not take its samples in time");
        }
        sent = static_cast<bool>(*outcome);
    } else {
        sent = static_cast<bool>(co_await worker.requests().send(std::move(request)));
    }
    if (sent) {
        co_return Status();
    }
    // A worker that failed meanwhile costs its own file only.
    poll_failure(worker);
    if (failed(source_id)) {
        co_return Status();
    }
    // The queue is closed but the worker left no reason, which is reported as a crash.
    co_return std::unexpected(std::string(kWorkerCrashed));
}

// Writes the silence still owed when the blocks stopped coming; without it the file would be
// shorter than the end time recorded for it. It has to run before `Finalize` is sent, as the
// worker takes its requests in order.
boost::asio::awaitable<Status> RecordingSession::send_owed_silence() {
    for (auto& [source_id, progress] : audio_progress_) {
        if (failed(source_id) || progress.owed_frames == 0 || !progress.written_until) {
            continue;
        }
        const auto last = last_audio_blocks_.find(source_id);
        if (last == last_audio_blocks_.end()) {
            continue;
        }
        // A shared pointer of its own keeps the model block alive across the waits below.
        const std::shared_ptr<const AudioSample> like = last->second;
        // `send_waiting` also returns success for a source that failed in the meantime, so the
        // loop has to ask for itself in order to stop.
        while (progress.owed_frames > 0 && !failed(source_id)) {
            const std::uint64_t frames = std::min(progress.owed_frames, silence_chunk_frames(*like));
            encoder::EncodeRequest request =
                encoder::EncodeAudio{std::make_shared<SilentAudioSample>(*like, *progress.written_until, frames)};
            if (Status sent = co_await send_waiting(source_id, std::move(request)); !sent) {
                co_return sent;
            }
            progress.written_until =
                plus_seconds(*progress.written_until, static_cast<double>(frames) / like->sample_rate());
            progress.owed_frames -= frames;
        }
    }
    co_return Status();
}

void RecordingSession::log_counts() const {
    // A queue's loss is put on its source when it carries no other.
    std::unordered_map<SourceKind::Tag, std::size_t> sharing;
    for (const auto& [source_id, kind] : kinds_) {
        ++sharing[kind];
    }
    for (const auto& [kind, lost] : lagged_) {
        if (sharing[kind] > 1) {
            quorel_log::info(kTarget, "{} packets of {} sources dropped at their capture queue", lost, sharing[kind]);
        }
    }
    for (const auto& [source_id, index] : worker_index_) {
        const auto counts = counts_.find(source_id);
        const Counts seen = counts == counts_.end() ? Counts{} : counts->second;
        // The counts are unsigned; the min keeps the difference from wrapping below zero.
        const std::uint64_t written = seen.received - std::min(seen.received, seen.dropped_at_queue);
        const auto kind = kinds_.find(source_id);
        std::uint64_t lost_on_the_way = 0;
        if (kind != kinds_.end() && sharing[kind->second] == 1) {
            const auto lagged = lagged_.find(kind->second);
            lost_on_the_way = lagged == lagged_.end() ? 0 : lagged->second;
        }
        const auto framerate = framerates_.find(source_id);
        // Blocks have no fixed interval, so for a microphone only the blocks counted can be
        // logged, with no number that was due.
        if (framerate == framerates_.end() || framerate->second <= 1) {
            quorel_log::info(kTarget,
                             "Source {}: {} blocks captured, {} written, {} dropped at the capture queue, {} dropped "
                             "at the encoder queue",
                             source_id, seen.received + lost_on_the_way, written, lost_on_the_way, seen.dropped_at_queue);
            continue;
        }
        // Frames come one a frame interval, timed by their tick: the
        // intervals from the first to the last are the frames that were due.
        const auto start = start_times_.find(source_id);
        const auto last = last_times_.find(source_id);
        std::uint64_t due = 0;
        if (start != start_times_.end() && last != last_times_.end()) {
            // One more than the intervals, as both ends are frames: at 60 frames a second, a first
            // frame at 10.0 s and a last at 12.0 s make 120 intervals and 121 frames.
            due = static_cast<std::uint64_t>(
                      std::llround((seconds_of(last->second) - seconds_of(start->second)) * framerate->second)) +
                  1;
        }
        // A lag reported for a queue may cover frames of a pause or past the stop.
        const std::uint64_t captured = std::min(std::max(due, seen.received), seen.received + lost_on_the_way);
        // Keeps `due - captured` from going below zero when more frames came than the times
        // account for. With 121 due, 115 received and a lag of 3, 118 count as captured: 3 were
        // lost at capture and 3 at the capture queue. A lag of 10 is capped, so that 121 are
        // captured and 6 are lost at the queue.
        due = std::max(due, captured);
        quorel_log::info(kTarget,
                         "Source {}: {} frames due, {} captured, {} written, {} dropped at capture, {} dropped at "
                         "the capture queue, {} dropped at the encoder queue",
                         source_id, due, captured, written, due - captured, captured - seen.received,
                         seen.dropped_at_queue);
    }
}

// Losses are known by kind of source and not by source, so they are summed per kind and
// `log_counts` shares them out. Those of a pause, after the stop or of a kind not recorded here
// would only distort the log.
void RecordingSession::note_lagged(SourceKind::Tag kind, std::uint64_t skipped) {
    if (clock_.is_paused() || stop_time_) {
        return;
    }
    if (std::ranges::any_of(kinds_, [kind](const auto& entry) { return entry.second == kind; })) {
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

// Meant to be called at intervals. Each source has a window that opens at one call and is judged
// at the first later call that finds it long enough. A source is reported when it turns short, not
// again while it stays so.
std::vector<RecordingSession::Shortfall> RecordingSession::rate_shortfalls() {
    std::vector<Shortfall> found;
    // A pause, or the wait for the audio at the stop, delivers no frames.
    if (clock_.is_paused() || stop_time_) {
        // Dropped rather than kept, so that after a pause the measurement begins afresh with the
        // next call.
        rate_windows_.clear();
        return found;
    }
    const double recorded = clock_.recorded_seconds(now_());
    for (const auto& [source_id, framerate] : framerates_) {
        const auto counts = counts_.find(source_id);
        // A microphone sends in chunks of up to seconds; a source that has
        // not delivered yet is the source watchdog's.
        if (framerate <= 1 || counts == counts_.end()) {
            continue;
        }
        // Only frames that got into the encoder's queue count, so a slow encoder shows up as a
        // shortfall just as a slow source does.
        const std::uint64_t written =
            counts->second.received - std::min(counts->second.received, counts->second.dropped_at_queue);
        const auto [window, opened] = rate_windows_.try_emplace(source_id, RateWindow{recorded, written, false});
        if (opened) {
            continue;
        }
        const double seconds = recorded - window->second.since;
        // Too short to judge; the window stays open and grows until a later call.
        if (seconds < kRateWindowSeconds) {
            continue;
        }
        const double expected = seconds * framerate;
        const std::uint64_t kept = written - window->second.written;
        // Over 1 s at 60 frames a second 60 are expected and the limit is 54: 53 frames are short,
        // 54 are not.
        const bool short_now = static_cast<double>(kept) < kLeastRateShare * expected;
        if (short_now && !window->second.short_spell) {
            found.push_back({source_id, kept, static_cast<std::uint64_t>(std::llround(expected)), seconds});
        }
        // The next window starts here and remembers whether this one was short, which is what
        // suppresses a second report. One window at the full rate ends the spell.
        window->second = RateWindow{recorded, written, short_now};
    }
    return found;
}

// Computes what is reported for a finished file. Without a result, `error` names the piece that is
// missing; otherwise it is left untouched. Both ends are in recording time, so the duration
// contains no pauses.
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

// Takes the session by value, so the workers are released with this coroutine, while
// `last_video_samples` is a reference and has to outlive the wait. Without a deadline it waits as
// long as the workers take. The steps are in a fixed order: whatever is still to be written must
// be queued before `Finalize`.
boost::asio::awaitable<std::expected<RecordingSession::Finalized, RecordingSession::FinalizeError>>
RecordingSession::finalize(RecordingSession session, const LastVideoSamples& last_video_samples,
                           std::optional<Instant> deadline) {
    quorel_log::info(kTarget, "Finalizing recording session...");
    // Set before the first send, as `send_waiting` reads it from the session.
    session.finalize_deadline_ = deadline;
    // Carries the finished part as well, so the files that came out right are reported even when
    // another source fails.
    FinalizeError failure{.message = {}, .finished = Finalized{.context = session.context_, .updates = {}, .failures = {}}};
    // Only the first failure is reported; every worker is still asked to
    // finish, so that one source cannot cost the others their files.
    auto fail = [&](std::string message) {
        if (failure.message.empty()) {
            failure.message = std::move(message);
        }
    };
    // Before the repeated last frames, which are no captured frames.
    session.log_counts();
    Status synthetic = co_await session.send_synthetic_last_samples(last_video_samples);
    if (!synthetic) {
        fail(std::move(synthetic.error()));
    }
    if (Status owed = co_await session.send_owed_silence(); !owed) {
        fail(std::move(owed.error()));
    }
    // Marks the workers that took `Finalize`. Only these are waited for below; another might never
    // answer.
    std::vector<bool> asked(session.workers_.size(), false);
    // All workers are asked before the first answer is awaited, so they finish their files side by
    // side and share the deadline instead of using it up in turn.
    for (std::size_t index = 0; index < session.workers_.size(); ++index) {
        const std::string& source_id = session.workers_[index].source_id();
        if (session.failed(source_id)) {
            continue;
        }
        if (Status sent = co_await session.send_waiting(source_id, encoder::Finalize{}); !sent) {
            fail(std::move(sent.error()));
        } else {
            // A successful send does not prove that the worker got the request, as a source that
            // failed meanwhile also counts as success.
            asked[index] = !session.failed(source_id);
        }
    }
    std::vector<quorel_store::MediaUpdate>& updates = failure.finished.updates;
    for (std::size_t index = 0; index < session.workers_.size(); ++index) {
        encoder::EncodeWorker& worker = session.workers_[index];
        if (!asked[index]) {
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
            session.drop_failed(worker.source_id(), std::move(failed->error));
            worker.join();
            continue;
        }
        // Joined before the answer is judged, so a thread that panicked after answering is still
        // treated as crashed.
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
            // The file is finished but its duration cannot be told, so this counts as a failure
            // and the updates of the other sources are kept.
            fail(std::move(missing));
        }
    }
    // Collected last, so that failures found during the steps above are included along with those
    // not yet handed out.
    failure.finished.failures = session.take_failures();
    if (!failure.message.empty()) {
        co_return std::unexpected(std::move(failure));
    }
    co_return std::move(failure.finished);
}

}  // namespace quorel::service::services::local_capture::record
