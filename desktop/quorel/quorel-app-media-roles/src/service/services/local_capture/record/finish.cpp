// The end of a recording session: the last samples each file is owed up to
// the stop, the counts it logs, the rates it checks, and the media updates
// of what each source kept.

#include "quorel/service/services/local_capture/record.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_service_records.hpp"
#include "service/services/local_capture/record/sample_edits.hpp"

namespace quorel::service::services::local_capture::record {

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
