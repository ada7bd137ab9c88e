#pragma once

// One recording of a take inside the local-capture service: a worker per
// recorded source writes its file, and the session turns capture times into
// recording times (each source starts at its first sample, pauses are cut
// out), reports the sources' start offsets once all have delivered, and their
// durations at the end.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/runtime.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_time/time.hpp"
#include "quorel/service/services/local_capture/record/encoder.hpp"
#include "quorel/service/services/local_capture/types.hpp"

namespace quorel::service::services::local_capture::record {

inline constexpr std::string_view kTarget = "quorel::service::services::local_capture::record";

inline constexpr std::string_view kWorkerCrashed = "Worker crashed";

// The sources of a start request, in the order of its ids, each the first
// entry of `sources` with that id; fails with "Source not found: " and the
// first id that has none.
std::expected<std::vector<quorel_capture::linux::SharedSource>, std::string> find_recording_sources(
    const std::vector<std::string>& ids, const std::vector<LocalCaptureSource>& sources);

// Recording time and pause time of a session; exactly one of the two
// instants is set.
class RecordingClock {
public:
    explicit RecordingClock(Instant now) : running_since_(now) {}

    void pause(Instant now);
    void resume(Instant now);
    bool is_paused() const { return paused_since_.has_value(); }
    double paused_seconds(Instant now) const;
    double recorded_seconds(Instant now) const;

private:
    double recorded_seconds_ = 0;
    double paused_seconds_ = 0;
    std::optional<Instant> running_since_;
    std::optional<Instant> paused_since_;
};

// Where tests put fake encoders and a clock of their own.
struct RecordingHooks {
    encoder::EncoderFactory create_encoder = quorel_encode::create_encoder;
    NowFunction now = [] { return Clock::now(); };
};

// Owned and called by the capture handler's one task, and reached by no
// other: nothing in it is locked. The service's runtime has several threads
// and resumes that task on any of them, so the owner is the task, not a
// thread, and no thread check can hold it; the capture's session threads,
// which do keep to one thread each, check theirs. The workers it starts run
// on threads of their own, reached only through their bounded channels and
// `FrameAges`.
class RecordingSession {
public:
    struct SourceFailure;
    struct Finalized;

    using Hooks = RecordingHooks;

    // Starts one worker per source, all at once, and waits for each to have
    // created its encoder, opened for the shape of the source's frame in
    // `latest_frames` (the preview's): the take's clock starts once every
    // encoder can take its first frame. Fails with the first failure in the
    // sources' order (a missing destination before any worker starts), the
    // workers started then end without a finished file.
    static boost::asio::awaitable<std::expected<RecordingSession, std::string>> start(
        std::vector<quorel_capture::linux::SharedSource> sources, quorel_store::LocalCaptureRecordingOptions options,
        MediaUpdateSender media_updates, Hooks hooks = {}, LastVideoSamples latest_frames = {});

    RecordingSession(RecordingSession&&) noexcept = default;
    RecordingSession& operator=(RecordingSession&&) noexcept = default;

    // Offer the sample to the source's worker without waiting: a full
    // channel skips it with a warning. A source whose worker failed is
    // dropped alone: its samples go nowhere, the failure waits in
    // `take_failures`, and every other source records on.
    Status push_video_sample(const std::string& source_id, std::shared_ptr<const quorel_sample::VideoSample> sample);
    Status push_audio_sample(const std::string& source_id, std::shared_ptr<const quorel_sample::AudioSample> sample);
    // The sources whose workers failed since the last call (a write or an
    // encode refused: their files end where they got), each once, with the
    // worker's text.
    struct SourceFailure {
        std::string source_id;
        std::string media_id;
        std::string error;
        // The system's text when the file itself could not be written (a
        // full disk); none when the source failed otherwise.
        std::optional<std::string> write_error;
    };
    std::vector<SourceFailure> take_failures();
    struct Finalized {
        quorel_store::LocalCaptureRecordingContext context;
        std::vector<quorel_store::MediaUpdate> updates;
        // The failures of sources not taken before the end.
        std::vector<SourceFailure> failures;
    };
    // The stop of the take: from now on samples are not recorded, a block
    // that runs past it is cut there, and the repeated last frames reach up
    // to it. A microphone's blocks of the time before it may still come.
    void mark_stop();
    // Every microphone that delivered has delivered up to the stop.
    bool audio_reached_stop() const;
    // A capture queue lost `skipped` packets before they reached the
    // session; counted against the recorded sources of `kind` while the take
    // runs.
    void note_lagged(quorel_capture::linux::SourceKind::Tag kind, std::uint64_t skipped);
    // A video source that wrote fewer than 90 % of its frames between two
    // calls a second or more apart of recording time; a source is named once
    // a spell, again only after a window at its rate. A window that was away
    // at any time between the two calls (`visibility_changes`) sends nothing
    // on purpose: it is no shortfall.
    struct Shortfall {
        std::string source_id;
        std::uint64_t written;
        std::uint64_t expected;
        double seconds;
    };
    std::vector<Shortfall> rate_shortfalls(const VisibilityFunction& visibility_changes = {});
    void pause();
    void resume();
    bool is_paused() const;
    // Recording time so far, pauses not counted.
    double recorded_seconds() const;
    const quorel_store::LocalCaptureRecordingContext& context() const { return context_; }

    // Ends the recording: repeats each video source's last frame up to now,
    // finishes every file and returns each source's duration. Every worker is
    // asked to finish even after one failed: the error then names the first
    // failure and `updates` the sources whose files were finished. A source
    // dropped for its failure during the take is no failure here: its
    // failure went out when it happened, and it has the duration its file
    // was ended at, or none when nothing of it plays. Waits for the workers
    // up to `deadline`: one that has not answered by then is a failure.
    struct FinalizeError {
        std::string message;
        Finalized finished;
    };
    static boost::asio::awaitable<std::expected<Finalized, FinalizeError>> finalize(
        RecordingSession session, const LastVideoSamples& last_video_samples,
        std::optional<Instant> deadline = std::nullopt);

private:
    // How far each microphone's file reaches, in recording time, and the
    // silence it is owed: the blocks it lost to a full queue and the gaps of
    // its source, written before its next block.
    struct AudioProgress {
        // The file's first frame in recording time and the frames written
        // since, at `rate`: the file's end is counted in samples from there,
        // never summed from rounded block lengths.
        std::optional<quorel_time::Time> start;
        std::uint32_t rate = 0;
        std::uint64_t written_frames = 0;
        std::uint64_t owed_frames = 0;
        // Where the written frames end; only once `start` is set.
        quorel_time::Time written_until() const;
        // Blocks are being lost: reported once, until one gets through.
        bool full = false;
        // The last frame of the last block written, which a stretched block
        // starts from.
        std::vector<float> last_frame;
    };
    // What became of each source's samples in the session.
    struct Counts {
        std::uint64_t received = 0;
        std::uint64_t dropped_at_queue = 0;
    };
    // Where a video source's current rate window began: recording seconds
    // and frames written then; and whether the last window fell short.
    struct RateWindow {
        double since = 0;
        std::uint64_t written = 0;
        bool short_spell = false;
        // The source's visibility changes when the window began.
        std::uint64_t visibility = 0;
    };
    // Everything the session keeps of one recorded source.
    struct RecordedSource {
        RecordedSource(encoder::EncodeWorker started, std::string media, std::uint32_t rate,
                       quorel_capture::linux::SourceKind::Tag source_kind)
            : worker(std::move(started)), media_id(std::move(media)), framerate(rate), kind(source_kind) {}

        encoder::EncodeWorker worker;
        std::string media_id;
        std::uint32_t framerate;
        quorel_capture::linux::SourceKind::Tag kind;
        // Set once its worker failed: the source takes no more samples.
        std::optional<std::string> failure;
        // The seconds its file plays after the failure ended it, if any:
        // the duration the take reports for it.
        std::optional<double> kept;
        // Recording times of its first sample and of the latest its worker
        // took, and where that one ends.
        std::optional<quorel_time::Time> start_time;
        std::optional<quorel_time::Time> last_time;
        std::optional<quorel_time::Time> end_time;
        // The latest sample's time, taken or skipped for a full channel: the
        // frames due run up to it.
        std::optional<quorel_time::Time> latest_time;
        // Recording time (pauses not counted) at which its latest sample arrived.
        std::optional<double> last_received_at;
        std::uint32_t logged_samples = 0;
        Counts counts;
        // A microphone's, from its first block on; with that block's latest,
        // the format of the silence owed at the end.
        std::optional<AudioProgress> audio;
        std::shared_ptr<const quorel_sample::AudioSample> last_audio_block;
        // A video source's, from the first rate check after it delivered.
        std::optional<RateWindow> rate_window;
        // The frames its worker dropped as stale that the log has told of.
        std::uint64_t stale_told = 0;

        const std::string& id() const { return worker.source_id(); }
        bool failed() const { return failure.has_value(); }
    };

    RecordingSession(std::vector<RecordedSource> sources, quorel_store::LocalCaptureRecordingContext context,
                     MediaUpdateSender media_updates, NowFunction now, quorel_async::Executor executor);

    // The bookkeeping of a sample: the sample with its recording time, or
    // null when it is dropped. `recording_time` says the sample's time has
    // the pauses taken off already.
    template <class Sample>
    std::expected<std::shared_ptr<const Sample>, std::string> accept_sample(RecordedSource& source,
                                                                            std::shared_ptr<const Sample> sample,
                                                                            bool recording_time);
    // Offers the request to the source's worker without waiting: true once
    // queued, false when skipped for a full channel.
    std::expected<bool, std::string> offer(RecordedSource& source, encoder::EncodeRequest request,
                                           std::string_view kind, bool counted = true);
    // Writes the silence still owed to each microphone's file, waiting for room.
    boost::asio::awaitable<Status> send_owed_silence();
    // Waits for room in the source's worker channel, up to the finalize
    // deadline when there is one; a worker that failed meanwhile is dropped.
    boost::asio::awaitable<Status> send_waiting(RecordedSource& source, encoder::EncodeRequest request);
    void log_counts() const;
    // The source's frames lost at its encoder: skipped for a full channel,
    // or dropped by the worker for having waited too long.
    static std::uint64_t dropped_at_encoder(const RecordedSource& source);
    // A microphone's file has no times of its own: a block that comes later
    // than the file has reached (a gap of the source) is preceded by
    // silence up to its time, and a block lost to a full queue leaves
    // silence as long as itself, so that what follows stays in step; the
    // source's end time is where its file ends.
    Status offer_audio(RecordedSource& source, std::shared_ptr<const quorel_sample::AudioSample> block);
    // The length `block` is written at: its own, stretched or squeezed by
    // what the file lies `behind` its time (frames, negative ahead), within
    // a share of the block; up to the stop at most, and at the stop there.
    std::uint64_t fitted_frames(const quorel_sample::AudioSample& block, std::int64_t behind,
                                const AudioProgress& progress) const;
    void send_media_start_times();
    boost::asio::awaitable<Status> send_synthetic_last_samples(const LastVideoSamples& last_video_samples);
    static std::optional<quorel_store::MediaUpdate> duration_update(const RecordedSource& source, std::string& error);
    // A failed source's duration, the length its file was ended at, when it plays.
    static void kept_update(const RecordedSource& source, std::vector<quorel_store::MediaUpdate>& updates);
    // The source's record; null for a source the session does not record.
    RecordedSource* find(const std::string& source_id);
    // The source's worker ended on a failure: it takes no more samples.
    void drop_failed(RecordedSource& source, std::string error, std::optional<double> kept = std::nullopt,
                     std::optional<std::string> write_error = std::nullopt);
    // The worker's failure, when it has answered with one.
    void poll_failure(RecordedSource& source);

    // In the order of the start request's sources, which finalisation keeps;
    // a take has a few, found by walking them.
    std::vector<RecordedSource> sources_;
    // Failures not yet taken by `take_failures`.
    std::vector<SourceFailure> unreported_;
    quorel_store::LocalCaptureRecordingContext context_;
    // Packets the capture queues lost during the take, by the kind of
    // source each queue carries.
    std::unordered_map<quorel_capture::linux::SourceKind::Tag, std::uint64_t> lagged_;
    // The pauses on the capture clock, in seconds: a sample is placed by
    // when it was captured.
    std::vector<std::pair<double, double>> pauses_;
    std::optional<double> open_pause_;
    // The pause time to take off a block recorded at `capture_time`; none
    // when it was recorded during a pause.
    std::optional<double> pauses_before(double capture_time) const;
    // The stop of the take, in recording time and as recorded seconds.
    std::optional<quorel_time::Time> stop_time_;
    std::optional<double> stop_recorded_seconds_;
    std::optional<Instant> finalize_deadline_;
    MediaUpdateSender media_updates_;
    NowFunction now_;
    RecordingClock clock_;
    // The take's start on the capture clock: sound captured before it (a
    // source that delivers seconds at once hands some over after the start)
    // is no part of the take.
    quorel_time::Time start_time_;
    quorel_async::Executor executor_;
};

}  // namespace quorel::service::services::local_capture::record
