#include "quorel/process/main/runtime/actors/recording/actor.hpp"

#include <algorithm>
#include <charconv>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorel/process/main/runtime/actors/local_capture/session.hpp"
#include "process/main/runtime/actors/recording/tasks.hpp"
#include "quorel_analytics/analytics.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::recording {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::LocalCaptureStatus;
using quorel_store::RecorderStatus;
using Result = std::expected<void, std::string>;
using RequestReceiver = quorel_async::mpsc::Receiver<RecordingActorRequest>;

// Plain decimal, the fewest digits that read back: 3 and 1.5.
std::string seconds_text(double value) {
    char buffer[512];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, written.ptr);
}

local_capture::SourceSpec capture_spec(const quorel_store::SourceSpec& spec) {
    local_capture::SourceSpec request;
    request.source = spec.source;
    if (!spec.configuration) {
        return request;
    }
    using Capture = quorel_store::LocalCaptureSourceConfiguration;
    if (const auto* camera = spec.configuration->get_if<quorel_store::SourceConfiguration::Camera>()) {
        request.configuration =
            Capture{Capture::Camera{{camera->width, camera->height}, static_cast<float>(camera->framerate)}};
    } else if (const auto* screen = spec.configuration->get_if<quorel_store::SourceConfiguration::Screen>()) {
        std::optional<quorel_store::ScreenCaptureRegion> region;
        if (screen->region) {
            region = quorel_store::ScreenCaptureRegion{screen->region->x, screen->region->y, screen->region->width,
                                                       screen->region->height};
        }
        request.configuration = Capture{Capture::Screen{std::move(region)}};
    }
    return request;
}

std::vector<local_capture::SourceSpec> capture_specs(const std::vector<quorel_store::SourceSpec>& specs) {
    std::vector<local_capture::SourceSpec> requests;
    requests.reserve(specs.size());
    for (const auto& spec : specs) {
        requests.push_back(capture_spec(spec));
    }
    return requests;
}

quorel_store::LocalCaptureRecordingOptions capture_options(const RecordingStartRequest& start) {
    quorel_store::LocalCaptureRecordingOptions options;
    options.context = quorel_store::LocalCaptureRecordingContext{start.project_id, start.scene_id, start.take_id};
    for (const auto& [source, media] : start.media_ids) {
        options.destination_ids.emplace(source, media);
    }
    for (const auto& [media, path] : start.media_paths) {
        options.destination_paths.emplace(media, quorel_store::FilePath{path.string()});
    }
    options.preferred_video_encoder = start.video_encoder;
    return options;
}

RecorderStatus recorder_status(const std::optional<LocalCaptureStatus>& status) {
    if (!status) {
        return RecorderStatus{RecorderStatus::Initializing{}};
    }
    if (status->holds<LocalCaptureStatus::Ready>()) {
        return RecorderStatus{RecorderStatus::Ready{}};
    }
    if (const auto* recording = status->get_if<LocalCaptureStatus::Recording>()) {
        return RecorderStatus{RecorderStatus::Recording{recording->time}};
    }
    if (const auto* paused = status->get_if<LocalCaptureStatus::Paused>()) {
        return RecorderStatus{RecorderStatus::Paused{paused->time}};
    }
    return RecorderStatus{RecorderStatus::Initializing{}};
}

Result sent_or_error(const std::expected<void, quorel_async::SendError<GenericCommand>>& sent) {
    if (!sent) {
        return std::unexpected(std::string(sent.error().message()));
    }
    return Result();
}

// The system's text for a source whose file could not be written (a full
// disk): the source records no more and its file ends where it got. None for
// any other error.
std::optional<std::string> file_failure(const quorel_store::LocalCaptureError& error) {
    if (const auto* failed = error.get_if<quorel_store::LocalCaptureError::FileFailed>()) {
        return failed->text;
    }
    return std::nullopt;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index > 0) {
            text += index + 1 == names.size() ? " and " : ", ";
        }
        text += names[index];
    }
    return text;
}

// A paused take is still open: its files are unfinished as while it records.
bool take_running(const RecorderStatus& status) {
    return status.holds<RecorderStatus::Recording>() || status.holds<RecorderStatus::Paused>();
}

// The take a crash leaves behind: the project and its clips' medias, both
// or neither.
struct RecoveryTarget {
    std::optional<std::string> project_id;
    std::optional<std::vector<std::string>> medias;
};

RecoveryTarget recovery_target(const quorel_store::Root& root) {
    const auto& target = root.recorder.active_target;
    if (!target || !root.recorder.active_take) {
        return {};
    }
    const quorel_store::Take* take =
        quorel_store_core::find_take(root, target->project_id, target->scene_id, *root.recorder.active_take);
    if (take == nullptr) {
        return {};
    }
    std::vector<std::string> medias;
    for (const auto& [id, clip] : take->clips) {
        medias.push_back(clip.media);
    }
    return {target->project_id, std::move(medias)};
}

// The handle's recording events, or those of a channel of the actor's own
// when they were taken already.
quorel_async::mpsc::Receiver<local_capture::RecordingEvent> take_recording_events(
    const local_capture::LocalCaptureActorHandle& local_capture,
    std::optional<quorel_async::mpsc::UnboundedSender<local_capture::RecordingEvent>>& unused) {
    if (auto taken = local_capture.take_recording_events()) {
        return std::move(*taken);
    }
    quorel_log::error(kTarget, "The local capture actor's recording events are taken already");
    auto [sender, receiver] = quorel_async::mpsc::unbounded_channel<local_capture::RecordingEvent>();
    unused.emplace(std::move(sender));
    return std::move(receiver);
}

class RecordingActor {
public:
    explicit RecordingActor(RecordingInputs inputs)
        : local_capture_(std::move(inputs.local_capture)),
          commands_(std::move(inputs.commands)),
          store_(std::move(inputs.store)),
          recovery_(std::move(inputs.recovery)),
          sound_effect_(std::move(inputs.sound_effect)),
          clock_(std::move(inputs.clock)),
          countdown_lock_(std::make_shared<CountdownLock>()),
          events_(take_recording_events(local_capture_, unused_events_)) {}

    boost::asio::awaitable<void> run(RequestReceiver requests) {
        for (;;) {
            auto next = co_await quorel_async::select(events_.recv_op(), requests.recv_op());
            if (next.index() == 0) {
                // The actor's sender lives as long as its handle, which this actor holds.
                if (auto event = std::get<0>(std::move(next))) {
                    if (auto handled = co_await handle_event(std::move(*event)); !handled) {
                        quorel_log::error(kTarget, "Failed to handle local capture actor event: {}", handled.error());
                    }
                }
                continue;
            }
            auto request = std::get<1>(std::move(next));
            if (!request) {
                quorel_log::debug(kTarget, "Recording actor request channel closed");
                co_return;
            }
            co_await serve(std::move(*request));
        }
    }

private:
    boost::asio::awaitable<void> serve(RecordingActorRequest request) {
        if (auto handled = co_await handle_request(std::move(request)); !handled) {
            quorel_log::error(kTarget, "Failed to handle Recording actor request: {}", handled.error());
        }
    }

    boost::asio::awaitable<Result> send_command(GenericCommand command) {
        co_return sent_or_error(co_await commands_.send(std::move(command)));
    }

    // --- Requests ---

    boost::asio::awaitable<Result> handle_request(RecordingActorRequest request) {
        if (auto* prepare = std::get_if<request::PrepareSources>(&request)) {
            auto sources = capture_specs(prepare->sources);
            co_return co_await local_capture_.prepare_sources(std::move(sources));
        }
        if (std::holds_alternative<request::StartCountdown>(request)) {
            const auto executor = co_await boost::asio::this_coro::executor;
            start_countdown_task(executor);
            co_return Result();
        }
        if (std::holds_alternative<request::SkipCountdown>(request)) {
            co_return co_await skip_countdown();
        }
        if (std::holds_alternative<request::CancelCountdown>(request)) {
            co_await cancel_countdown();
            co_return Result();
        }
        if (auto* start = std::get_if<request::StartRecording>(&request)) {
            auto sources = capture_specs(start->start.sources);
            auto options = capture_options(start->start);
            TakeFailures take{options.context, start->start.media_ids, {}, std::nullopt, {}};
            if (auto started = co_await local_capture_.start_recording(std::move(sources), std::move(options));
                !started) {
                co_return started;
            }
            take_ = std::move(take);
            error_reported_ = false;
            // Dropped, not cancelled: a countdown that asked for this start
            // has ended.
            countdown_token_.reset();
            quorel_analytics::send_event("recording.started");
            co_return Result();
        }
        if (std::holds_alternative<request::StopRecording>(request)) {
            co_return co_await hand_on(local_capture_.stop_recording(), "recording.stopped");
        }
        if (std::holds_alternative<request::PauseRecording>(request)) {
            co_return co_await hand_on(local_capture_.pause_recording(), "recording.paused");
        }
        co_return co_await hand_on(local_capture_.resume_recording(), "recording.resumed");
    }

    static boost::asio::awaitable<Result> hand_on(boost::asio::awaitable<SendResult> call, std::string_view event) {
        auto sent = co_await std::move(call);
        if (sent) {
            quorel_analytics::send_event(event);
        }
        co_return sent;
    }

    // The loop takes the lock itself and hands it, held, to the task: a
    // second request that comes before the task has run finds it taken.
    void start_countdown_task(const boost::asio::any_io_executor& executor) {
        auto held = countdown_lock_->try_lock();
        if (!held) {
            quorel_log::warn(kTarget, "Countdown already in progress, skipping");
            return;
        }
        quorel_async::CancellationToken token;
        countdown_token_ = token;
        Countdown countdown{countdown_lock_, std::move(*held), std::move(token), store_, commands_, sound_effect_,
                            clock_};
        quorel_async::spawn(executor, recording::start_countdown(std::move(countdown)));
    }

    boost::asio::awaitable<Result> skip_countdown() {
        auto token = std::exchange(countdown_token_, std::nullopt);
        if (!token) {
            quorel_log::warn(kTarget, "Skip countdown requested but no cancellation token found");
            co_return Result();
        }
        token->cancel();
        GenericCommand hidden = hidden_countdown();
        if (auto sent = co_await commands_.send(std::move(hidden)); !sent) {
            quorel_log::error(kTarget, "Failed to send countdown update command: {}", sent.error().message());
        }
        GenericCommand start = start_recording_command();
        co_return co_await send_command(std::move(start));
    }

    boost::asio::awaitable<void> cancel_countdown() {
        auto token = std::exchange(countdown_token_, std::nullopt);
        if (!token) {
            quorel_log::warn(kTarget, "Countdown cancellation requested but no cancellation token found");
            co_return;
        }
        token->cancel();
        GenericCommand hidden = hidden_countdown();
        if (auto sent = co_await commands_.send(std::move(hidden)); !sent) {
            quorel_log::error(kTarget, "Failed to send countdown update command: {}", sent.error().message());
        }
    }

    // --- Events ---

    boost::asio::awaitable<Result> handle_event(local_capture::RecordingEvent event) {
        if (auto* update = std::get_if<local_capture::event::StatusUpdate>(&event)) {
            GenericCommand status = command_of(CommandKind{CommandKind::RecorderStatusUpdate{recorder_status(update->status)}});
            co_return co_await send_command(std::move(status));
        }
        if (auto* finalized = std::get_if<local_capture::event::MediasFinalized>(&event)) {
            co_return co_await update_medias(*finalized);
        }
        if (auto* error = std::get_if<local_capture::event::ErrorPacket>(&event)) {
            auto noted = co_await note_failure(*error);
            co_await report_error(*error);
            co_return noted;
        }
        co_await recover_from_crash();
        co_return Result();
    }

    boost::asio::awaitable<RecorderStatus> current_status() {
        auto view = co_await store_->view()->read();
        co_return view->root.recorder.status;
    }

    boost::asio::awaitable<Result> update_medias(const local_capture::event::MediasFinalized& finalized) {
        bool synchronise = false;
        {
            auto view = co_await store_->view()->read();
            synchronise = view->root.settings.use_source_timestamps_synchronization;
        }
        const std::string& project_id = finalized.context.project_id;
        for (const quorel_store::MediaUpdate& update : finalized.updates) {
            if (update.offset) {
                quorel_log::info(kTarget, "Received media offset {} for media {}", seconds_text(*update.offset),
                                 update.media_id);
                if (synchronise) {
                    GenericCommand offset = command_of(
                        CommandKind{CommandKind::ClipStartOffsetUpdateAllForMedia{*update.offset, update.media_id}},
                        quorel_store::Scope{quorel_store::ProjectScope{project_id}});
                    CO_TRY(co_await send_command(std::move(offset)));
                } else {
                    quorel_log::info(kTarget,
                                     "Not using source timestamp offset for sync as it's disabled in settings");
                }
            }
            if (update.duration) {
                quorel_log::info(kTarget, "Received media duration {} for media {}", seconds_text(*update.duration),
                                 update.media_id);
                const quorel_store::Scope scope{quorel_store::MediaScope{project_id, update.media_id}};
                GenericCommand ready = command_of(
                    CommandKind{CommandKind::MediaStatusUpdate{quorel_store::MediaStatus{quorel_store::MediaStatus::Ready{}}}},
                    scope);
                CO_TRY(co_await send_command(std::move(ready)));
                GenericCommand duration =
                    command_of(CommandKind{CommandKind::MediaDurationUpdate{*update.duration}}, scope);
                CO_TRY(co_await send_command(std::move(duration)));
            }
        }
        co_return co_await close_take(finalized);
    }

    // --- Sources that failed during the take ---

    // A source that failed during the take has a file that ended where it
    // got: once the take's closing updates name the medias that were
    // finished, each failed source's media that is not among them gets the
    // error with its cause. The error and the closing updates may come in
    // either order. A source whose capture reported an error but whose file
    // was finished (a short spell of frames, a closed window) is Ready as
    // the others.
    // A source whose file could not be written (a full disk) records no
    // more; its file was ended where it got and its media is Ready with the
    // length that plays, if any plays. The user is told of such sources once
    // for the take, by one advice that names the cause and what each kept,
    // rather than asked whether to stop: the others record on, and when none
    // is left the take stops by itself.
    struct TakeFailures {
        quorel_store::LocalCaptureRecordingContext context;
        // Source id to media id.
        std::map<std::string, std::string> medias;
        // What a source's failure tells: the cause in words and, for a file
        // that could not be written, the system's text alone.
        struct Cause {
            std::string text;
            std::optional<std::string> file;
        };
        // Source id to the cause last reported, until its media is marked.
        std::map<std::string, Cause> causes;
        // Media id to its duration, once the closing updates came.
        std::optional<std::map<std::string, double>> finished;
        // The sources whose medias were marked, or found finished.
        std::set<std::string> settled;
        // The sources whose files could not be written.
        std::set<std::string> stopped;
        bool stop_sent = false;
        // What the advice tells, one a source whose file stopped early: the
        // source, the cause and the seconds its file kept (none: nothing plays).
        struct Cut {
            std::string source;
            std::string cause;
            std::optional<double> kept;
        };
        std::vector<Cut> cuts;
    };

    static TakeFailures::Cause cause_of(const quorel_store::LocalCaptureError& error) {
        if (auto file = file_failure(error)) {
            return {"The file could not be written: " + *file, std::move(file)};
        }
        if (const auto* text = error.get_if<std::string>()) {
            return {*text, std::nullopt};
        }
        return {local_capture::readable_error(error), std::nullopt};
    }

    boost::asio::awaitable<Result> note_failure(const local_capture::event::ErrorPacket& packet) {
        if (!take_ || !packet.source || !take_->medias.contains(*packet.source) ||
            take_->settled.contains(*packet.source)) {
            co_return Result();
        }
        TakeFailures::Cause cause = cause_of(*packet.error);
        const bool stopped = cause.file.has_value();
        take_->causes.insert_or_assign(*packet.source, std::move(cause));
        if (stopped) {
            take_->stopped.insert(*packet.source);
            CO_TRY(co_await stop_when_none_records());
        }
        co_return co_await mark_failed_medias();
    }

    // Every source of the take has stopped writing: the take stops as the
    // user's stop would, once.
    boost::asio::awaitable<Result> stop_when_none_records() {
        if (take_->stop_sent || take_->finished || take_->stopped.size() < take_->medias.size()) {
            co_return Result();
        }
        take_->stop_sent = true;
        quorel_log::error(kTarget, "No source of the take can write its file any more, stopping the recording");
        GenericCommand stop = command_of(CommandKind{CommandKind::RequestRecorderStopRecording{true, true}});
        co_return co_await send_command(std::move(stop));
    }

    // The take's closing updates carry durations only: the offsets come
    // while it records, one update at a time.
    boost::asio::awaitable<Result> close_take(const local_capture::event::MediasFinalized& finalized) {
        if (!take_ || take_->finished || finalized.context != take_->context ||
            std::ranges::any_of(finalized.updates, [](const auto& update) { return update.offset.has_value(); })) {
            co_return Result();
        }
        std::map<std::string, double> finished;
        for (const quorel_store::MediaUpdate& update : finalized.updates) {
            if (update.duration) {
                finished.insert_or_assign(update.media_id, *update.duration);
            }
        }
        take_->finished = std::move(finished);
        co_return co_await mark_failed_medias();
    }

    boost::asio::awaitable<Result> mark_failed_medias() {
        if (!take_->finished) {
            co_return Result();
        }
        const std::size_t told = take_->cuts.size();
        for (auto cause = take_->causes.begin(); cause != take_->causes.end();) {
            const std::string& media = take_->medias.at(cause->first);
            take_->settled.insert(cause->first);
            const auto finished = take_->finished->find(media);
            if (const auto& stopped = cause->second.file) {
                std::optional<double> kept;
                if (finished != take_->finished->end()) {
                    kept = finished->second;
                }
                take_->cuts.push_back({cause->first, *stopped, kept});
            }
            if (finished != take_->finished->end()) {
                cause = take_->causes.erase(cause);
                continue;
            }
            quorel_log::error(kTarget, "Media {} of source {} ended with its source's failure: {}", media,
                              cause->first, cause->second.text);
            GenericCommand failed = command_of(
                CommandKind{CommandKind::MediaStatusUpdate{
                    quorel_store::MediaStatus{quorel_store::MediaStatus::Error{cause->second.text}}}},
                quorel_store::Scope{quorel_store::MediaScope{take_->context.project_id, media}});
            cause = take_->causes.erase(cause);
            CO_TRY(co_await send_command(std::move(failed)));
        }
        if (take_->cuts.size() == told) {
            co_return Result();
        }
        co_return co_await advise_cuts();
    }

    // One advice for the take, written again only if a source's failure
    // comes after the closing updates. It names each source that stopped
    // and why, and whether the take went on without it: a source's full disk
    // is not the end of a take that the others recorded to its stop.
    boost::asio::awaitable<Result> advise_cuts() {
        std::map<std::string, std::string> names;
        {
            auto view = co_await store_->view()->read();
            for (const auto& cut : take_->cuts) {
                const auto source = view->root.app.sources.find(cut.source);
                names.emplace(cut.source, source != view->root.app.sources.end() && !source->second.name.empty()
                                              ? source->second.name
                                              : cut.source);
            }
        }
        // The sources that stopped, by cause, in the order they were told.
        std::vector<std::pair<std::string, std::vector<std::string>>> causes;
        std::string kept;
        std::string lost;
        for (const auto& cut : take_->cuts) {
            auto cause = std::ranges::find(causes, cut.cause, &decltype(causes)::value_type::first);
            if (cause == causes.end()) {
                cause = causes.insert(causes.end(), {cut.cause, {}});
            }
            cause->second.push_back(names.at(cut.source));
            std::string& list = cut.kept ? kept : lost;
            list += (list.empty() ? "" : ", ") + names.at(cut.source);
            if (cut.kept) {
                list += fmt::format(" ({:.1f} s)", *cut.kept);
            }
        }
        std::string message;
        for (const auto& [cause, sources] : causes) {
            message += (message.empty() ? "" : " ") + listed(sources) + " stopped recording early: " + cause + '.';
        }
        if (take_->cuts.size() < take_->medias.size()) {
            message += " The other sources recorded on until the take was stopped.";
        } else if (take_->stop_sent) {
            message += " The take stopped as no source could write its file any more.";
        }
        if (!kept.empty()) {
            message += " What reached the disk is kept: " + kept + '.';
        }
        if (!lost.empty()) {
            message += " Nothing could be kept of " + lost + '.';
        }
        quorel_log::warn(kTarget, "Take {} lost the end of some sources: {}", take_->context.take_id, message);
        quorel_store::Advice advice{stopped_sources_advice_id(take_->context.take_id), std::move(message),
                                    std::nullopt};
        GenericCommand advise = command_of(CommandKind{CommandKind::AdviceCreate{std::move(advice)}},
                                           quorel_store::Scope{quorel_store::ProjectScope{take_->context.project_id}});
        co_return co_await send_command(std::move(advise));
    }

    boost::asio::awaitable<void> report_error(const local_capture::event::ErrorPacket& packet) {
        // A source below its rate records on: the diagnostics show it, and
        // asking the user to stop the take would cost more than the frames.
        if (packet.error->holds<quorel_store::LocalCaptureError::SourceBelowRate>()) {
            co_return;
        }
        // A file that could not be written is told by the take's advice.
        if (file_failure(*packet.error)) {
            co_return;
        }
        // A paused take is still open: an error then is the user's to hear of
        // as while it records, or the take resumes without the source unawares.
        const RecorderStatus status = co_await current_status();
        if (!take_running(status) || error_reported_) {
            co_return;
        }
        std::string source = "None";
        if (packet.source) {
            source = "Some(";
            quorel_json::debug_string(source, *packet.source);
            source += ')';
        }
        quorel_log::error(kTarget, "Recording error occurred (source: {}): {}", source,
                          local_capture::readable_error(*packet.error));
        error_reported_ = true;
        quorel_analytics::send_event("recording.local_capture.error");
        const auto executor = co_await boost::asio::this_coro::executor;
        quorel_async::spawn(executor, show_error_dialog(packet.source, store_, commands_));
    }

    boost::asio::awaitable<void> recover_from_crash() {
        const RecorderStatus status = co_await current_status();
        if (!take_running(status)) {
            co_return;
        }
        quorel_log::error(kTarget,
                          "Local capture service crashed while recording is in progress, stopping recording and "
                          "attempting recovery");
        quorel_analytics::send_event("recording.local_capture.crashed");
        RecoveryTarget target;
        {
            auto view = co_await store_->view()->read();
            target = recovery_target(view->root);
        }
        const auto executor = co_await boost::asio::this_coro::executor;
        quorel_async::spawn(executor, start_recovery(std::move(target.project_id), std::move(target.medias), recovery_));
        quorel_async::spawn(executor, send_stop_recording(commands_));
    }

    local_capture::LocalCaptureActorHandle local_capture_;
    CommandSender commands_;
    Store store_;
    recovery::RecoveryActorHandle recovery_;
    sound_effect::SoundEffectActorHandle sound_effect_;
    util::wait::Clock clock_;
    std::shared_ptr<CountdownLock> countdown_lock_;
    std::optional<quorel_async::CancellationToken> countdown_token_;
    bool error_reported_ = false;
    // The take started last, from its start on.
    std::optional<TakeFailures> take_;
    // The sender of a channel of its own, kept open, when the handle's
    // receiver was taken already.
    std::optional<quorel_async::mpsc::UnboundedSender<local_capture::RecordingEvent>> unused_events_;
    quorel_async::mpsc::Receiver<local_capture::RecordingEvent> events_;
};

boost::asio::awaitable<void> run_actor(std::shared_ptr<RecordingActor> actor, RequestReceiver requests) {
    co_await actor->run(std::move(requests));
}

}  // namespace

std::string stopped_sources_advice_id(std::string_view take_id) { return "recording." + std::string(take_id); }

RecordingActorHandle spawn(const quorel_async::Executor& executor, RecordingInputs inputs) {
    if (!inputs.clock.now) {
        inputs.clock.now = [] { return std::chrono::steady_clock::now(); };
    }
    if (!inputs.clock.sleep) {
        inputs.clock.sleep = [](std::chrono::steady_clock::duration duration) { return quorel_async::sleep(duration); };
    }
    auto [requests, receiver] = quorel_async::mpsc::channel<RecordingActorRequest>(kRequestCapacity);
    auto actor = std::make_shared<RecordingActor>(std::move(inputs));
    quorel_async::spawn(executor, run_actor(std::move(actor), std::move(receiver)));
    return RecordingActorHandle(std::move(requests));
}

}  // namespace quorel::process::main::runtime::actors::recording

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::recording::RecordingActorRequest);
