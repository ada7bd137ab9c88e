/*
 * Carries out the recorder, capture and teleprompter requests: start_recorder_handler and
 * start_recorder_follow_up match a command by kind and spawn a coroutine for it. The coroutines
 * read the store through short-lived views, call the recording, window and capture actors, and
 * change the store by sending further commands. Opening sets the target, waits for its sources to
 * be bound and prepares them; starting turns a ready target into a take and a recording request
 * that share ids; stopping ends that take. Close and stop work together through commands: a
 * confirmed close requests a stop, which requests the close again once recording has ended.
 */
#include "quorel/process/main/runtime/actors/command/recorder_handlers.hpp"

#include <chrono>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "quorel/process/main/runtime/actors/dialog.hpp"
#include "process/main/runtime/actors/project/templates.hpp"
#include "quorel/process/main/runtime/selectors/source.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_store_core/segment_changes.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_time/tunable.hpp"
#include "quorel/util/wait.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

namespace fs = std::filesystem;
namespace selection = quorel::process::main::runtime::selectors::source;
using quorel_store::CommandKind;
using quorel_store::GenericCommand;

constexpr std::string_view kRecorderTarget = "quorel::process::main::runtime::actors::command";
// Tests shorten these through QUOREL_TIMINGS (docs/tools.md).
constexpr std::chrono::seconds kRecorderReadyWait{5};
// How long opening waits for the store to show the new target with all its sources bound.
constexpr std::chrono::seconds kSourcesBoundWait{2};
// How long a stop that also closes the recorder waits for the status to leave Recording and
// Paused.
constexpr std::chrono::seconds kRecorderStoppedWait{3};

constexpr std::string_view kCloseTitle = "Recording in progress";
constexpr std::string_view kCloseText = "Closing the recorder will stop the recording. Do you want to proceed?";

// The scope defaults to none, which is how the recorder and settings commands are sent; commands
// about a project, a scene or a take pass one.
GenericCommand recorder_command(CommandKind kind, std::optional<quorel_store::Scope> scope = std::nullopt) {
    GenericCommand command;
    command.kind = std::move(kind);
    command.scope = std::move(scope);
    return command;
}

// Turns the answer of an actor call into a HandlerResult, passing on the error, so that a handler
// made of a single call can return it directly.
HandlerResult sent_or_error(SendResult sent) {
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    return {};
}

// Paused counts as recording, because the take is still open: a close has to ask first, and a stop
// has to wait until the status has left both states.
bool is_recording(const quorel_store::RecorderStatus& status) {
    return status.holds<quorel_store::RecorderStatus::Recording>() ||
           status.holds<quorel_store::RecorderStatus::Paused>();
}

// What the start handler reads once the recorder is ready.
struct StartPlan {
    // The plan holds its own copies, so the store view it was read from can be released before the
    // handler goes on to the folder lookup and the commands.
    std::vector<selection::SelectedSource> entries;
    std::string project_id;
    std::string scene_id;
    quorel_store::VideoEncoderKind encoder{};
};

std::string media_extension(const quorel_store::SourceKind& kind, quorel_store::VideoEncoderKind encoder) {
    if (kind.holds<quorel_store::SourceKind::Microphone>()) {
        return ".wav";
    }
    return encoder == quorel_store::VideoEncoderKind::HardwareLegacy ? ".mp4" : ".mov";
}

// Two entries bound to one capture source would give two medias for one
// recording, the later never recorded: it would stay `Recording` and later
// be found missing.
std::vector<selection::SelectedSource> recorded_once(std::vector<selection::SelectedSource> entries) {
    std::set<std::string> seen;
    std::vector<selection::SelectedSource> kept;
    kept.reserve(entries.size());
    for (selection::SelectedSource& entry : entries) {
        // The first entry of a source wins and the order is kept: source ids a, b, a come out as
        // a, b. The set stores a copy of the id, so moving the entry afterwards does not disturb
        // it.
        if (!seen.insert(entry.source_id).second) {
            quorel_log::warn(kRecorderTarget,
                             "Source {} is bound more than once in the recording target, recording it once",
                             entry.source_id);
            continue;
        }
        kept.push_back(std::move(entry));
    }
    return kept;
}

// One new take in the two forms it is needed in: take and medias go to the store, request goes to
// the recording actor. Both carry the same ids, which is what ties the recorded files to the
// medias in the store.
struct NewTake {
    quorel_store::Take take;
    std::vector<quorel_store::Media> medias;
    recording::RecordingStartRequest request;
};

// Makes one media and one clip for each entry, plus the matching request, without sending
// anything. The entries must have distinct source ids, which recorded_once sees to, because
// media_ids is keyed by source id and a second entry would replace the media id of the first.
NewTake build_take(StartPlan plan, const fs::path& medias_folder, double started_at) {
    NewTake built;
    built.request.project_id = plan.project_id;
    built.request.scene_id = plan.scene_id;
    built.request.video_encoder = plan.encoder;
    for (selection::SelectedSource& entry : plan.entries) {
        std::string media_id = project::new_uuid();
        // The new media id doubles as the file name, which keeps the files of different takes
        // apart in the shared folder: a microphone media with id X is written to X.wav.
        fs::path path = medias_folder / (media_id + media_extension(entry.kind, plan.encoder));
        quorel_store::Media media;
        media.id = media_id;
        media.kind = entry.kind.holds<quorel_store::SourceKind::Microphone>() ? quorel_store::MediaKind::Audio
                                                                              : quorel_store::MediaKind::Video;
        media.status = quorel_store::MediaStatus{quorel_store::MediaStatus::Recording{}};
        // Two different ids: source is the capture source on this machine, project_source is the
        // project's own source that it is bound to. The clip made below refers to the project's
        // one.
        media.source = entry.source_id;
        media.project_source = entry.project_source_id;
        // The store gets the path as text, which can lose parts that are not valid UTF-8, while
        // the request keeps the native path. The text is taken first because path is moved into
        // the request below.
        media.location = quorel_sys::to_utf8_lossy(path.native());
        built.medias.push_back(std::move(media));
        // A file is found in two steps, from source id to media id and from media id to path, so
        // both maps need an entry for this media.
        built.request.media_ids[entry.source_id] = media_id;
        built.request.media_paths[media_id] = std::move(path);
        // The configuration is moved out of the entry here, so nothing after this may read it.
        built.request.sources.push_back(quorel_store::SourceSpec{entry.source_id, std::move(entry.configuration)});
    }
    built.take.id = project::new_uuid();
    built.take.started_at = started_at;
    // The clips are made from the finished medias and all start at offset 0, so the sources of a
    // take begin together.
    for (const quorel_store::Media& media : built.medias) {
        quorel_store::Clip clip;
        clip.id = project::new_uuid();
        clip.media = media.id;
        clip.source = media.project_source;
        clip.start_offset = 0;
        built.take.clips.emplace(clip.id, std::move(clip));
    }
    // The recording actor gets the id of the very take that is sent to the store.
    built.request.take_id = built.take.id;
    return built;
}

// Keeps the capture source id and its configuration in the order of the entries; the kind and the
// project's own source id are dropped.
std::vector<quorel_store::SourceSpec> specs_of(std::vector<selection::SelectedSource> entries) {
    std::vector<quorel_store::SourceSpec> specs;
    specs.reserve(entries.size());
    for (selection::SelectedSource& entry : entries) {
        specs.push_back(quorel_store::SourceSpec{std::move(entry.source_id), std::move(entry.configuration)});
    }
    return specs;
}

// Floating when the first listed source that the project holds as a screen
// is found; sources the project lacks are passed over here.
bool wants_floating_recorder(const quorel_store::Root& state, const quorel_store::RecorderTarget& target) {
    // The project is looked up through the target that was passed in, not through the recorder's
    // active target, whose update may not have reached the store yet. An unknown project gives a
    // recorder that does not float.
    const auto project = state.projects.find(target.project_id);
    if (project == state.projects.end()) {
        return false;
    }
    for (const std::string& id : target.sources) {
        const auto source = project->second.sources.find(id);
        if (source != project->second.sources.end() && source->second.kind.holds<quorel_store::SourceKind::Screen>()) {
            return true;
        }
    }
    return false;
}

// Whatever is neither a microphone nor a camera is called a screen, so a further source kind would
// need its own branch.
std::string_view kind_name(const quorel_store::SourceKind& kind) {
    if (kind.holds<quorel_store::SourceKind::Microphone>()) {
        return "Microphone";
    }
    if (kind.holds<quorel_store::SourceKind::Camera>()) {
        return "Camera";
    }
    return "Screen";
}

// `Microphone "Mic" is not available`: the first target source that no
// source of this machine is bound to, so that a wait that ran out says what
// is missing.
std::optional<std::string> unbound_source_text(const quorel_store::Root& state,
                                               const quorel_store::RecorderTarget& target) {
    // Without the project there is no source to name, and the caller falls back to its own error.
    const auto project = state.projects.find(target.project_id);
    if (project == state.projects.end()) {
        return std::nullopt;
    }
    // Sources that the project lacks are skipped. With a bound microphone listed before an unbound
    // camera named Cam, the text is: Camera "Cam" is not available. If several are unbound, the
    // first listed is named.
    for (const std::string& id : target.sources) {
        const auto source = project->second.sources.find(id);
        if (source != project->second.sources.end() && !source->second.binded_source) {
            return std::string(kind_name(source->second.kind)) + " \"" + source->second.name + "\" is not available";
        }
    }
    return std::nullopt;
}

}  // namespace

// Waits for a ready recorder, creates the take, makes it active and then asks the actor to record.
// The plan, the folder and the clock can each fail, so they come before the first command, and
// such a failure leaves the store without a half-made take.
boost::asio::awaitable<HandlerResult> handle_request_recorder_start_recording(StoreHandle store, CommandSender commands,
                                                                              recording::RecordingActorHandle recording,
                                                                              project::ProjectActorHandle projects) {
    // The wait calls this repeatedly: an empty optional means not ready yet, an error ends the
    // wait at once and a plan ends it with success. Status, sources, target and encoder are read
    // from one view, so they belong to the same state of the store.
    auto ready = [&store]() -> boost::asio::awaitable<std::expected<std::optional<StartPlan>, std::string>> {
        auto view = co_await store->view()->read();
        const quorel_store::Root& state = view->root;
        if (!state.recorder.status.holds<quorel_store::RecorderStatus::Ready>()) {
            co_return std::nullopt;
        }
        auto entries = selection::recording_target(state);
        if (!entries) {
            co_return std::unexpected(entries.error().display());
        }
        const auto& target = state.recorder.active_target;
        if (!target) {
            co_return std::unexpected(std::string(selection::kNoActiveTarget));
        }
        co_return StartPlan{std::move(*entries), target->project_id, target->scene_id,
                            state.settings.preferred_video_encoder};
    };
    auto plan = co_await quorel::util::wait::wait_for_condition<StartPlan>(
        quorel_time::tunable("recorder_ready_wait", kRecorderReadyWait), ready);
    if (!plan) {
        co_return std::unexpected(std::move(plan.error()));
    }
    auto folder = co_await projects.medias_path(plan->project_id);
    if (!folder) {
        co_return std::unexpected(std::move(folder.error()));
    }
    // Has to come before build_take, which relies on each source id occurring once.
    plan->entries = recorded_once(std::move(plan->entries));
    auto started_at = quorel_store_core::wall_clock_seconds();
    if (!started_at) {
        co_return std::unexpected(std::move(started_at.error()));
    }
    // Copied because the plan is moved into build_take next, while the scope of the create command
    // still needs both ids.
    const std::string project_id = plan->project_id;
    const std::string scene_id = plan->scene_id;
    NewTake built = build_take(std::move(*plan), *folder, *started_at);
    // Copied before the take is moved into the create command; the activation after it refers to
    // the take by this id.
    const std::string take_id(built.take.id);
    GenericCommand create =
        recorder_command(CommandKind{CommandKind::TakeCreate{std::move(built.take), std::move(built.medias)}},
                         quorel_store::Scope{quorel_store::SceneScope{project_id, scene_id}});
    // The take is announced before it is made active, so that the recorder is not pointed at a
    // take the store has not been told about.
    CO_TRY(co_await send_command(commands, std::move(create)));
    GenericCommand activate = recorder_command(CommandKind{CommandKind::RecorderActiveTakeUpdate{take_id}});
    CO_TRY(co_await send_command(commands, std::move(activate)));
    auto requested = co_await recording.start_recording(std::move(built.request));
    if (!requested) {
        // Nothing will record the take: it must not stay active.
        GenericCommand reset = recorder_command(CommandKind{CommandKind::RecorderActiveTakeUpdate{std::nullopt}});
        (void)co_await send_command(commands, std::move(reset));
        // The result of the reset is ignored, so the caller sees why the recording did not start
        // and not a later failure.
        co_return std::unexpected(std::move(requested.error()));
    }
    co_return HandlerResult();
}

// Stops the actor, clears the active take, stamps the end time, then shows the preview and closes
// the recorder if asked; an absent flag counts as false. A failure to stop ends the handler before
// any command is sent, so the take stays active.
boost::asio::awaitable<HandlerResult> handle_request_recorder_stop_recording(StoreHandle store, CommandSender commands,
                                                                             recording::RecordingActorHandle recording,
                                                                             std::optional<bool> close_recorder,
                                                                             std::optional<bool> show_preview) {
    std::string project_id;
    std::string scene_id;
    std::string take_id;
    {
        // The ids are copied in a block of their own, so the view is released before the actor is
        // called. They are needed up front because the active take is cleared below, while the end
        // time and the preview still refer to it.
        auto view = co_await store->view()->read();
        const quorel_store::Recorder& recorder = view->root.recorder;
        if (!recorder.active_target) {
            co_return std::unexpected(std::string("Requested to stop recording without an active target"));
        }
        if (!recorder.active_take) {
            co_return std::unexpected(std::string("Requested to stop recording without an active take"));
        }
        project_id = recorder.active_target->project_id;
        scene_id = recorder.active_target->scene_id;
        take_id = *recorder.active_take;
    }
    CO_TRY(co_await recording.stop_recording());
    GenericCommand reset = recorder_command(CommandKind{CommandKind::RecorderActiveTakeUpdate{std::nullopt}});
    CO_TRY(co_await send_command(commands, std::move(reset)));
    auto ended_at = quorel_store_core::wall_clock_seconds();
    if (!ended_at) {
        co_return std::unexpected(std::move(ended_at.error()));
    }
    // The scope names the project, the scene and the take, so the update finds the take although
    // it is no longer the active one.
    GenericCommand end = recorder_command(CommandKind{CommandKind::TakeEndedAtUpdate{*ended_at}},
                                          quorel_store::Scope{quorel_store::TakeScope{project_id, scene_id, take_id}});
    CO_TRY(co_await send_command(commands, std::move(end)));
    if (show_preview.value_or(false)) {
        quorel_store::TakePreviewDialog dialog;
        dialog.scene_id = scene_id;
        dialog.take_id = take_id;
        GenericCommand preview =
            recorder_command(CommandKind{CommandKind::ProjectTakePreviewDialogOpen{std::move(dialog)}},
                             quorel_store::Scope{quorel_store::ProjectScope{project_id}});
        CO_TRY(co_await send_command(commands, std::move(preview)));
    }
    if (!close_recorder.value_or(false)) {
        co_return HandlerResult();
    }
    // A close request handled while the status is still Recording or Paused would ask the user for
    // confirmation, so the status has to change before the close is sent.
    quorel::util::wait::Check idle = [&store]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
        auto view = co_await store->view()->read();
        co_return !is_recording(view->root.recorder.status);
    };
    // If the status does not change in time, the handler fails here and no close is requested; the
    // take has already been given its end time by then.
    CO_TRY(co_await quorel::util::wait::wait_until(quorel_time::tunable("recorder_stopped_wait", kRecorderStoppedWait),
                                                   std::move(idle)));
    // The flag is focus_window: once the recorder is closed, the main window is activated.
    GenericCommand close = recorder_command(CommandKind{CommandKind::RequestRecorderClose{true}});
    co_return co_await send_command(commands, std::move(close));
}

// Writes nothing to the store itself and just passes on the actor's answer, as the resume and
// countdown handlers below do.
boost::asio::awaitable<HandlerResult> handle_request_recorder_pause_recording(
    recording::RecordingActorHandle recording) {
    co_return sent_or_error(co_await recording.pause_recording());
}

boost::asio::awaitable<HandlerResult> handle_request_recorder_resume_recording(
    recording::RecordingActorHandle recording) {
    co_return sent_or_error(co_await recording.resume_recording());
}

boost::asio::awaitable<HandlerResult> handle_request_capture_restart(local_capture::LocalCaptureActorHandle capture) {
    co_return sent_or_error(co_await capture.restart());
}

// Sends the target to the store, opens the window, waits until the sources are bound, has them
// prepared and may start the countdown. The window opens before the wait, so it is not held back
// by a source that is slow to be bound, and a failed wait does not close it.
boost::asio::awaitable<HandlerResult> handle_request_recorder_open(CommandSender commands, StoreHandle store,
                                                                   window::WindowActorHandle window,
                                                                   recording::RecordingActorHandle recording,
                                                                   quorel_store::RecorderTarget target,
                                                                   bool start_countdown) {
    // The target is copied into the command because it is still needed for choosing the window,
    // for the comparison in the wait and for the error text.
    GenericCommand activate = recorder_command(CommandKind{CommandKind::RecorderActiveTargetUpdate{target}});
    CO_TRY(co_await send_command(commands, std::move(activate)));
    bool floating = false;
    {
        auto view = co_await store->view()->read();
        floating = wants_floating_recorder(view->root, target);
    }
    CO_TRY(co_await window.open_recorder_window(floating));
    // The target update is only queued: until the store shows it, the
    // selector would resolve the target before it.
    auto bound = [&store, &target]()
        -> boost::asio::awaitable<std::expected<std::optional<std::vector<selection::SelectedSource>>, std::string>> {
        auto view = co_await store->view()->read();
        // Also true while the store has no active target at all, so that case waits as well.
        if (view->root.recorder.active_target != target) {
            co_return std::nullopt;
        }
        auto entries = selection::recording_target(view->root);
        if (!entries) {
            // A source that is not bound yet may still become so within the wait, so this counts
            // as not ready; any other selector error is final and ends the wait at once.
            if (entries.error().is_unbinded()) {
                co_return std::nullopt;
            }
            co_return std::unexpected(entries.error().display());
        }
        co_return std::move(*entries);
    };
    auto entries = co_await quorel::util::wait::wait_for_condition<std::vector<selection::SelectedSource>>(
        quorel_time::tunable("sources_bound_wait", kSourcesBoundWait), bound);
    if (!entries) {
        // A timeout does not tell the cause, so the store is read once more for an unbound source
        // to name. If there is none by now, or the wait failed for another reason, the error of
        // the wait is returned as it is.
        if (entries.error() == quorel::util::wait::kTimedOut) {
            auto view = co_await store->view()->read();
            if (auto missing = unbound_source_text(view->root, target)) {
                co_return std::unexpected(std::move(*missing));
            }
        }
        co_return std::unexpected(std::move(entries.error()));
    }
    GenericCommand prepare =
        recorder_command(CommandKind{CommandKind::RequestSourcesPrepare{specs_of(std::move(*entries))}});
    // The countdown is started only after the prepare request has been sent; if that failed, or no
    // countdown was wanted, the result of the send is the answer.
    auto prepared = co_await send_command(commands, std::move(prepare));
    if (!prepared || !start_countdown) {
        co_return prepared;
    }
    co_return sent_or_error(co_await recording.start_countdown());
}

// Closes an idle recorder at once and asks first during a recording. A confirmed close sends a
// stop with close_recorder and show_preview set; the stop handler waits for the status to change
// and sends RequestRecorderClose again; this handler then runs a second time, finds recording
// false and closes the window.
boost::asio::awaitable<HandlerResult> handle_request_recorder_close(CommandSender commands, StoreHandle store,
                                                                    window::WindowActorHandle window,
                                                                    local_capture::LocalCaptureActorHandle capture,
                                                                    bool focus_window) {
    bool recording = false;
    {
        // The status is copied out and the view released, so that it is not held while the dialog
        // waits for the user.
        auto view = co_await store->view()->read();
        recording = is_recording(view->root.recorder.status);
    }
    // Used on two paths, after an idle close and after a declined dialog.
    GenericCommand cancel = recorder_command(CommandKind{CommandKind::RequestRecorderCountdownCancel{}});
    if (!recording) {
        // The first failing step ends the sequence, so the sources are not released when the
        // window could not be closed.
        CO_TRY(co_await window.close_recorder_window());
        // The recorder's sources were kept for it alone: the previews of the
        // other pages stay as they are.
        CO_TRY(co_await capture.release_sources());
        if (focus_window) {
            CO_TRY(co_await window.activate_main_window());
        }
        co_return co_await send_command(commands, std::move(cancel));
    }
    auto answer = co_await dialog::show_message_dialog(std::string(kCloseTitle), std::string(kCloseText), true,
                                                       dialog::MessageLevel::Warning, dialog::MessageButtons::OkCancel);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error().message));
    }
    // Declining lets the recording go on: no stop is sent and the window stays open.
    if (*answer != dialog::MessageDialogResult::Ok) {
        co_return co_await send_command(commands, std::move(cancel));
    }
    // The focus_window of this request is not passed along: even if it was false, the close that
    // the stop handler sends has it set to true.
    GenericCommand stop = recorder_command(CommandKind{CommandKind::RequestRecorderStopRecording{true, true}});
    co_return co_await send_command(commands, std::move(stop));
}

// The same actor call that opening the recorder makes when its start_countdown flag is set.
boost::asio::awaitable<HandlerResult> handle_request_recorder_countdown_start(
    recording::RecordingActorHandle recording) {
    co_return sent_or_error(co_await recording.start_countdown());
}

boost::asio::awaitable<HandlerResult> handle_request_recorder_countdown_skip(
    recording::RecordingActorHandle recording) {
    co_return sent_or_error(co_await recording.skip_countdown());
}

boost::asio::awaitable<HandlerResult> handle_request_recorder_countdown_cancel(
    recording::RecordingActorHandle recording) {
    co_return sent_or_error(co_await recording.cancel_countdown());
}

boost::asio::awaitable<HandlerResult> handle_request_teleprompter_window_open(window::WindowActorHandle window) {
    CO_TRY(co_await window.open_teleprompter_window());
    co_return HandlerResult();
}

boost::asio::awaitable<HandlerResult> handle_request_teleprompter_window_close(window::WindowActorHandle window) {
    co_return sent_or_error(co_await window.close_teleprompter_window());
}

// The window is changed first and the setting stored second, so a value that could not be applied
// is not saved. An empty transparency goes to both unchanged.
boost::asio::awaitable<HandlerResult> handle_request_settings_teleprompter_transparency_update(
    window::WindowActorHandle window, CommandSender commands, std::optional<double> transparency) {
    CO_TRY(co_await window.set_teleprompter_transparency(transparency));
    // This is not the request kind that start_recorder_follow_up matches, so sending it does not
    // start this handler again.
    GenericCommand update =
        recorder_command(CommandKind{CommandKind::SettingsTeleprompterTransparencyUpdate{transparency}});
    co_return co_await send_command(commands, std::move(update));
}

// True means that a handler was spawned for the kind, not that it has finished; false means that
// nothing was started. The absent flags of open and close become false here, while those of stop
// are passed on as optionals and settled in its handler.
bool start_recorder_handler(const EffectHandlerDeps& deps, const GenericCommand& command) {
    const CommandKind& kind = command.kind;
    if (kind.holds<CommandKind::RequestRecorderStartRecording>()) {
        spawn_effect_handler(deps.executor, handle_request_recorder_start_recording(deps.store, deps.command_sender,
                                                                                    deps.recording, deps.project));
    } else if (const auto* stop = kind.get_if<CommandKind::RequestRecorderStopRecording>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_recorder_stop_recording(deps.store, deps.command_sender, deps.recording,
                                                                    stop->close_recorder, stop->show_preview));
    } else if (kind.holds<CommandKind::RequestRecorderPauseRecording>()) {
        spawn_effect_handler(deps.executor, handle_request_recorder_pause_recording(deps.recording));
    } else if (kind.holds<CommandKind::RequestRecorderResumeRecording>()) {
        spawn_effect_handler(deps.executor, handle_request_recorder_resume_recording(deps.recording));
    } else if (kind.holds<CommandKind::RequestCaptureRestart>()) {
        spawn_effect_handler(deps.executor, handle_request_capture_restart(deps.local_capture));
    } else if (const auto* open = kind.get_if<CommandKind::RequestRecorderOpen>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_recorder_open(deps.command_sender, deps.store, deps.window, deps.recording,
                                                          open->target, open->start_countdown.value_or(false)));
    } else if (const auto* close = kind.get_if<CommandKind::RequestRecorderClose>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_recorder_close(deps.command_sender, deps.store, deps.window,
                                                           deps.local_capture, close->focus_window.value_or(false)));
    } else if (kind.holds<CommandKind::RequestRecorderCountdownStart>()) {
        spawn_effect_handler(deps.executor, handle_request_recorder_countdown_start(deps.recording));
    } else if (kind.holds<CommandKind::RequestRecorderCountdownSkip>()) {
        spawn_effect_handler(deps.executor, handle_request_recorder_countdown_skip(deps.recording));
    } else if (kind.holds<CommandKind::RequestRecorderCountdownCancel>()) {
        spawn_effect_handler(deps.executor, handle_request_recorder_countdown_cancel(deps.recording));
    } else if (kind.holds<CommandKind::RequestTeleprompterWindowOpen>()) {
        spawn_effect_handler(deps.executor, handle_request_teleprompter_window_open(deps.window));
    } else if (kind.holds<CommandKind::RequestTeleprompterWindowClose>()) {
        spawn_effect_handler(deps.executor, handle_request_teleprompter_window_close(deps.window));
    } else {
        return false;
    }
    return true;
}

// Covers the teleprompter transparency request, which start_recorder_handler does not match and
// answers with false. For any other kind it returns false and starts nothing.
bool start_recorder_follow_up(const EffectHandlerDeps& deps, const GenericCommand& command) {
    const auto* update = command.kind.get_if<CommandKind::RequestSettingsTeleprompterTransparencyUpdate>();
    if (update == nullptr) {
        return false;
    }
    // The transparency is passed by value, so the coroutine does not need the command once this
    // function has returned.
    spawn_effect_handler(deps.executor, handle_request_settings_teleprompter_transparency_update(
                                            deps.window, deps.command_sender, update->teleprompter_transparency));
    return true;
}

}  // namespace quorel::process::main::runtime::actors::command
