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
#include "service/services/local_capture/record/sample_edits.hpp"

namespace quorel::service::services::local_capture::record {

namespace {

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
    MediaUpdateSender media_updates, Hooks hooks, LastVideoSamples latest_frames) {
    if (quorel_log::level_enabled(quorel_log::Level::Info)) {
        std::vector<std::string> ids;
        for (const auto& source : sources) {
            ids.push_back(source->id());
        }
        quorel_log::info(kTarget, "Starting recording session with sources {}. Preferred video encoder: {}",
                         quorel_store::debug_text(ids), quorel_store::debug_text(options.preferred_video_encoder));
    }
    std::vector<std::pair<std::string, std::string>> destinations;
    for (const auto& source : sources) {
        const std::string& id = source->id();
        const auto media_id = options.destination_ids.find(id);
        if (media_id == options.destination_ids.end()) {
            co_return std::unexpected("No destination ID for source " + id);
        }
        const auto path = options.destination_paths.find(media_id->second);
        if (path == options.destination_paths.end()) {
            co_return std::unexpected("No destination path for media ID " + media_id->second);
        }
        destinations.emplace_back(media_id->second, path->second.text);
    }
    // Each worker opens its codec as it starts (libx264 tens of
    // milliseconds, more under load): side by side, the start waits for the
    // slowest alone.
    std::vector<RecordedSource> recorded;
    recorded.reserve(sources.size());
    for (std::size_t index = 0; index < sources.size(); ++index) {
        const std::string& id = sources[index]->id();
        const SourceKind kind = sources[index]->kind();
        const auto latest = latest_frames.find(id);
        auto worker = encoder::EncodeWorker::spawn(
            id,
            encoder_options(kind, destinations[index].second, options.preferred_video_encoder,
                            latest == latest_frames.end() ? nullptr : latest->second.get()),
            hooks.create_encoder,
            kind.tag == SourceKind::Tag::Microphone ? encoder::kAudioChannelCapacity : encoder::kChannelCapacity);
        if (!worker) {
            co_return std::unexpected(std::move(worker.error()));
        }
        recorded.emplace_back(std::move(*worker), destinations[index].first, framerate_of(kind), kind.tag);
    }
    for (RecordedSource& source : recorded) {
        std::optional<encoder::EncodeResponse> response = co_await source.worker.responses().recv();
        if (!response) {
            co_return std::unexpected(std::string("Encode worker thread exited before initialization response"));
        }
        if (auto* failed = std::get_if<encoder::InitializationError>(&*response)) {
            co_return std::unexpected(std::move(failed->error));
        }
        if (!std::holds_alternative<encoder::InitializationSuccess>(*response)) {
            co_return std::unexpected("Unexpected response: " + encoder::debug_text(*response));
        }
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

}  // namespace quorel::service::services::local_capture::record
