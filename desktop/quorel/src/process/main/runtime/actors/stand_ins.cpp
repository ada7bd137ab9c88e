// The constructors that start printing stand-ins, until each actor of a
// later subsystem exists: every request is turned into the stand-in loop's
// `Call`, named as the actor's operations are.

#include <map>

#include "process/main/runtime/actors/account/handle.hpp"
#include "process/main/runtime/actors/deep_link/handle.hpp"
#include "process/main/runtime/actors/export/handle.hpp"
#include "process/main/runtime/actors/local_capture/handle.hpp"
#include "process/main/runtime/actors/media/handle.hpp"
#include "process/main/runtime/actors/menu/handle.hpp"
#include "process/main/runtime/actors/permission/handle.hpp"
#include "process/main/runtime/actors/player/handle.hpp"
#include "process/main/runtime/actors/recording/handle.hpp"
#include "process/main/runtime/actors/source_preview/handle.hpp"
#include "process/main/runtime/actors/stand_in.hpp"
#include "process/main/runtime/actors/transcription/handle.hpp"
#include "process/main/runtime/actors/update/handle.hpp"
#include "process/main/runtime/actors/window/handle.hpp"

namespace quorel::process::main::runtime::actors {
namespace {

using stand_in::Call;
using stand_in::Fields;

// For requests without data: the field text and the follow-up action are both left empty.
Call plain(std::string_view request) { return Call{request, {}, {}}; }
// Takes the fields unfinished and finishes them here, so callers must not call finish()
// themselves. The parameter is an lvalue reference: a chain such as Fields().text(...) fits
// because its last call returns a reference, and the temporary lives until the whole expression is
// done. A bare Fields() would not compile.
Call with(std::string_view request, Fields& fields) { return Call{request, fields.finish(), {}}; }

// Builds a JSON array by hand, to be inserted with raw(). The text is longer than one character
// only after the first element, so the comma comes before the second and later ones: no sources
// give "[]", two give "[a,b]".
std::string sources_json(const std::vector<quorel_store::SourceSpec>& sources) {
    std::string out = "[";
    for (const auto& source : sources) {
        out += out.size() > 1 ? "," : "";
        out += quorel_store::to_json_text(source);
    }
    return out + ']';
}

// The loop's `Next` over a typed channel. The loop keeps a sender of its own
// channel, so the channel stays open as long as the loop runs.
template <class R, class Describe>
stand_in::Next next_of(quorel_async::mpsc::Receiver<R> receiver, quorel_async::mpsc::Sender<R> own,
                       Describe describe) {
    // The coroutine reads the receiver from the closure, not from its own frame, so the closure
    // must stay alive until each awaitable it returned has finished. It is mutable because
    // receiving changes the receiver and describe is given the request by move.
    return [receiver = std::move(receiver), own = std::move(own),
            describe]() mutable -> boost::asio::awaitable<std::optional<Call>> {
        auto request = co_await receiver.recv();
        // An empty result passes the end of the channel on to the loop; describe is never called
        // without a request.
        if (!request) {
            co_return std::nullopt;
        }
        co_return describe(std::move(*request));
    };
}

template <class R, class Describe>
quorel_async::mpsc::Sender<R> start(const quorel_async::Executor& executor, std::string_view actor,
                                    std::size_t capacity, Describe describe,
                                    std::optional<stand_in::StopTokens> tokens = std::nullopt) {
    auto [sender, receiver] = quorel_async::mpsc::channel<R>(capacity);
    // Sender copies go to three places: into next_of, which keeps the channel open, into the
    // counting callback, and to the caller. The receiver is moved, so the loop is the sole reader.
    stand_in::spawn(executor, actor, next_of(std::move(receiver), sender, describe), std::move(tokens),
                    [counted = sender] { return counted.sent_count(); });
    return sender;
}

// Joins several lambdas into one object whose call operators are all visible as overloads, so
// std::visit picks the one that fits the request's type. A request type that no lambda accepts
// fails to compile, which means that a new alternative in an actor's variant must be given a name
// here too. All lambdas in one set must return the same type, here Call.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

namespace playback {
// The inputs are accepted to fit the signature and otherwise ignored; they end with the call. The
// handle gets a sender and no stop tokens.
PlaybackActorHandle spawn_stand_in(const quorel_async::Executor& executor, PlaybackInputs /*inputs*/) {
    auto describe = [](PlaybackActorRequest request) {
        // The request is a local, non-const object, so the lambdas below can take it by plain
        // reference. Other actors' lambdas rely on this to move reply senders out of it.
        return std::visit(
            Overload{
                [](request::Register& r) { return with("register", Fields().text("project_id", r.project_id)); },
                [](request::Unregister& r) {
                    return with("unregister", Fields().text("project_id", r.project_id));
                },
                [](request::Play&) { return plain("play"); },
                [](request::Pause&) { return plain("pause"); },
                [](request::Seek& r) { return with("seek", Fields().number("time", r.time)); },
                // Only the real actor's service watchers send these.
                [](request::ServiceMessage&) { return plain("service_message"); },
                [](request::Restart&) { return plain("restart"); },
                [](request::SetParameter& r) {
                    return with("set_parameter", Fields().text("key", r.key).text("value", r.value));
                },
            },
            request);
    };
    return PlaybackActorHandle(start<PlaybackActorRequest>(executor, "playback", kRequestCapacity, describe));
}
}  // namespace playback

namespace player {
PlayerActorHandle spawn_stand_in(const quorel_async::Executor& executor, playback::PlaybackInputs /*inputs*/) {
    auto describe = [](PlayerActorRequest request) {
        return std::visit(
            Overload{
                [](request::Register& r) {
                    // A named object instead of a chain, because the autoplay field depends on a
                    // branch.
                    Fields fields;
                    fields.text("project_id", r.project_id)
                        .text("session_id", r.session_id)
                        .raw("medias", quorel_store::to_json_text(r.medias));
                    // The field is written in every case, so a log line tells the three states
                    // apart: true, false, and null when the caller left the choice open.
                    if (r.autoplay) {
                        fields.boolean("autoplay", *r.autoplay);
                    } else {
                        fields.raw("autoplay", "null");
                    }
                    return with("register", fields);
                },
                [](request::Unregister& r) {
                    return with("unregister", Fields().text("session_id", r.session_id));
                },
                [](request::Play& r) { return with("play", Fields().text("session_id", r.session_id)); },
                [](request::Pause& r) { return with("pause", Fields().text("session_id", r.session_id)); },
                [](request::Seek& r) {
                    return with("seek", Fields().text("session_id", r.session_id).number("time", r.time));
                },
                [](request::MediasReadyCheck&) { return plain("medias_ready_check"); },
                [](request::ServiceMessage&) { return plain("service_message"); },
            },
            request);
    };
    quorel_async::CancellationToken stop;
    quorel_async::CancellationToken stopped;
    // The loop is given copies of the tokens here, before the originals are moved into the handle,
    // so both sides hold them. Swapping the two steps would hand the loop moved-from tokens.
    auto sender = start<PlayerActorRequest>(executor, "player", kRequestCapacity, describe,
                                            stand_in::StopTokens{stop, stopped});
    return PlayerActorHandle(std::move(sender), std::move(stop), std::move(stopped));
}
}  // namespace player

namespace source_preview {
SourcePreviewActorHandle spawn_stand_in(const quorel_async::Executor& executor, SourcePreviewInputs inputs) {
    // Subscribed before the loop starts, so nothing sent afterwards is missed;
    // the stand-in keeps the subscriptions without reading them.
    auto previews = std::make_shared<quorel_async::broadcast::Receiver<local_capture::LocalCaptureEvent>>(
        inputs.local_capture.subscribe());
    // Held through a shared pointer, like the previews, because describe is copied on its way into
    // the loop: all copies then refer to one receiver instead of needing their own.
    auto events =
        std::make_shared<quorel_async::broadcast::Receiver<window::WindowActorEvent>>(inputs.window.subscribe());
    { CommandSender released = std::move(inputs.commands); }
    // The body does not use the two captures; they tie the subscriptions to the life of the loop.
    // Without them both receivers would be destroyed when this function returns.
    auto describe = [previews, events](SourcePreviewActorRequest request) {
        return std::visit(
            Overload{
                [](request::Register& r) {
                    return with("register", Fields()
                                                .text("tag", r.target.tag)
                                                .integer("window_id", r.target.window_id)
                                                .raw("sources", sources_json(r.sources)));
                },
                [](request::Unregister& r) {
                    // Registering logs the full source specifications as JSON, while unregistering
                    // has only a list of strings to log.
                    return with("unregister", Fields()
                                                  .text("tag", r.target.tag)
                                                  .integer("window_id", r.target.window_id)
                                                  .texts("sources", r.sources));
                },
            },
            request);
    };
    return SourcePreviewActorHandle(
        start<SourcePreviewActorRequest>(executor, "source_preview", kRequestCapacity, describe));
}
}  // namespace source_preview

namespace window {
// Most requests are only named in the log, but some callers wait for an answer. Those requests get
// a Call with an action that answers the reply, and Exit gets one that really exits through the
// window manager.
WindowActorHandle spawn_stand_in(const quorel_async::Executor& executor, WindowInputs inputs) {
    auto [events, first_subscriber] = quorel_async::broadcast::channel<WindowActorEvent>(kEventCapacity);
    { auto dropped = std::move(first_subscriber); }
    // Shared so that the copies of describe and the exit action can all hold the same handle.
    auto window_manager = std::make_shared<const WindowManagerHandle>(std::move(inputs.window_manager));
    // Moves the reply sender out of the request and into the action, because the request is
    // destroyed when describe returns, before the action can run.
    auto new_window = [](quorel_async::oneshot::Sender<std::uint32_t>& reply) {
        // Sending consumes the sender, which is why the lambda is mutable and can answer only
        // once. The window id is drawn when the action runs, not when the request is described.
        // The result is discarded: a client that no longer waits is of no concern here.
        return [reply = std::move(reply)]() mutable { (void)std::move(reply).send(stand_in::next_window_id()); };
    };
    auto describe = [window_manager, new_window](WindowActorRequest request) {
        return std::visit(
            Overload{
                [&](request::CreateMainWindow& r) { return Call{"create_main_window", {}, new_window(r.reply)}; },
                [](request::ActivateMainWindow&) { return plain("activate_main_window"); },
                [&](request::CreateRecorderWindow& r) {
                    // The logged name follows the handle's operation and differs from the request
                    // type: CreateRecorderWindow is logged as open_recorder_window.
                    return Call{"open_recorder_window", Fields().boolean("floating", r.floating).finish(),
                                new_window(r.reply)};
                },
                [](request::CloseRecorderWindows&) { return plain("close_recorder_window"); },
                [&](request::CreateTeleprompterWindow& r) {
                    return Call{"open_teleprompter_window", {}, new_window(r.reply)};
                },
                [](request::CloseTeleprompterWindow&) { return plain("close_teleprompter_window"); },
                [](request::SetTeleprompterTransparency& r) {
                    Fields fields;
                    // An absent transparency is logged as null, so that it is not mistaken for a
                    // value of 0.
                    if (r.transparency) {
                        fields.number("transparency", *r.transparency);
                    } else {
                        fields.raw("transparency", "null");
                    }
                    return with("set_teleprompter_transparency", fields);
                },
                [&](request::Exit&) {
                    // Captures the shared pointer by value. The visiting lambda holds describe's
                    // variables by reference, which is enough while it runs but not for an action
                    // that is called after describe has returned.
                    return Call{"exit", {}, [window_manager] { window_manager->exit(); }};
                },
                [](request::OpenDevtools&) { return plain("open_devtools"); },
                [](request::PushFrames& r) {
                    // Logs the channel names alone and leaves the frames' contents out. There is
                    // one entry per frame, in order and with repeats: frames for a, a and b give
                    // the list a, a, b.
                    std::vector<std::string> channels;
                    for (const auto& frame : r.frames) {
                        channels.push_back(frame.channel);
                    }
                    return with("push_frames", Fields().texts("channels", channels));
                },
                [](request::AudioStats& r) {
                    return with("audio_stats", Fields()
                                                   .integer("window", r.window)
                                                   .number("peak", r.peak)
                                                   .text("source_id", r.source_id));
                },
                [](request::UpdateAppMenu&) { return plain("update_app_menu"); },
                [](request::ShowContextMenu& r) {
                    return with("show_context_menu", Fields().integer("window", r.window));
                },
                [](request::ShowAppMenu& r) { return with("show_app_menu", Fields().integer("window", r.window)); },
                [](request::AcquireMainWindowInvisibilityLock& r) {
                    // Answers with a default value without locking anything, so that the caller
                    // waiting for the lock can go on. The reply is moved into the action for the
                    // same reason as with the window ids.
                    return Call{"acquire_main_window_invisibility_lock",
                                {},
                                [reply = std::move(r.reply)]() mutable { (void)std::move(reply).send({}); }};
                },
                [](request::ReleaseMainWindowInvisibilityLock&) {
                    return plain("release_main_window_invisibility_lock");
                },
            },
            request);
    };
    quorel_async::CancellationToken stop;
    quorel_async::CancellationToken stopped;
    auto sender = start<WindowActorRequest>(executor, "window", kRequestCapacity, describe,
                                            stand_in::StopTokens{stop, stopped});
    // The event sender goes to the handle alone, so the handle's owner decides how long the event
    // channel has a sender from here.
    return WindowActorHandle(std::move(sender), std::move(events), std::move(stop), std::move(stopped));
}
}  // namespace window

namespace local_capture {
LocalCaptureActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    // As for the window actor, the receiver that comes with the channel is dropped and the sender
    // moves into the handle.
    auto [events, first_subscriber] = quorel_async::broadcast::channel<LocalCaptureEvent>(kEventCapacity);
    { auto dropped = std::move(first_subscriber); }
    // Named as the handle's operations are; the command handlers reach only
    // `restart`.
    static constexpr std::string_view kOperations[] = {
        "prepare_sources", "start_preview",    "stop_preview",  "start_recording", "stop_recording",
        "pause_recording", "resume_recording", "restart",       "service_message"};
    auto describe = [](LocalCaptureActorRequest request) { return plain(kOperations[request.index()]); };
    quorel_async::CancellationToken stop;
    quorel_async::CancellationToken stopped;
    // Must come before the return below, which moves the tokens away.
    auto sender = start<LocalCaptureActorRequest>(executor, "local_capture", kRequestCapacity, describe,
                                                  stand_in::StopTokens{stop, stopped});
    return LocalCaptureActorHandle(std::move(sender), std::move(events), std::move(stop), std::move(stopped));
}
}  // namespace local_capture

namespace menu {
// Names such as request::ShowMenu and kRequestCapacity are looked up in the surrounding namespace,
// so each actor's function uses its own: the capacity is 8 here and 16 for the media actor. Moving
// a body to another namespace can change its meaning without an error.
MenuActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](MenuActorRequest request) {
        return std::visit(Overload{
                              [](request::ShowMenu& r) {
                                  return with("show_menu", Fields().integer("window_id", r.window_id));
                              },
                              [](request::ShowContextMenu& r) {
                                  // The menu goes in as raw JSON, so it is nested in the log line
                                  // as a structure and not quoted as a string.
                                  return with("show_context_menu",
                                              Fields()
                                                  .integer("window_id", r.window_id)
                                                  .raw("menu", quorel_store::to_json_text(r.menu)));
                              },
                          },
                          request);
    };
    return MenuActorHandle(start<MenuActorRequest>(executor, "menu", kRequestCapacity, describe));
}
}  // namespace menu

namespace recording {
RecordingActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](RecordingActorRequest request) {
        return std::visit(
            Overload{
                [](request::StartRecording& r) {
                    // The two maps join on the media id: for a source cam recorded as media m1,
                    // media_ids maps cam to m1, and media_paths maps m1 to its file. Reading both
                    // fields of a log line gives the file of each source.
                    Fields ids;
                    for (const auto& [source, media] : r.start.media_ids) {
                        ids.text(source, media);
                    }
                    Fields paths;
                    for (const auto& [media, path] : r.start.media_paths) {
                        paths.text(media, path.string());
                    }
                    // Both maps are finished on their own first and then inserted raw as nested
                    // values. An empty map still yields its field, so the set of fields is the
                    // same for every recording.
                    return with("start_recording", Fields()
                                                       .raw("sources", sources_json(r.start.sources))
                                                       .text("project_id", r.start.project_id)
                                                       .text("scene_id", r.start.scene_id)
                                                       .text("take_id", r.start.take_id)
                                                       .raw("media_ids", ids.finish())
                                                       .raw("media_paths", paths.finish())
                                                       .raw("video_encoder",
                                                            quorel_store::to_json_text(r.start.video_encoder)));
                },
                [](request::StopRecording&) { return plain("stop_recording"); },
                [](request::PauseRecording&) { return plain("pause_recording"); },
                [](request::ResumeRecording&) { return plain("resume_recording"); },
                [](request::StartCountdown&) { return plain("start_countdown"); },
                [](request::SkipCountdown&) { return plain("skip_countdown"); },
                [](request::CancelCountdown&) { return plain("cancel_countdown"); },
                [](request::PrepareSources& r) {
                    return with("prepare_sources", Fields().raw("sources", sources_json(r.sources)));
                },
            },
            request);
    };
    return RecordingActorHandle(start<RecordingActorRequest>(executor, "recording", kRequestCapacity, describe));
}
}  // namespace recording

namespace permission {
PermissionActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    // Ignores the request, which is enough while Refresh is the variant's one alternative; a
    // second one would need a visit as in the other actors.
    auto describe = [](PermissionActorRequest) { return plain("refresh"); };
    // Runs in the caller's task and not in the loop, so it writes its record directly instead of
    // returning a Call. The lambda captures nothing, so its coroutine does not depend on the
    // closure staying alive.
    Requester granted = [](quorel_store::RequestPermissionsTaskArgs kind)
        -> boost::asio::awaitable<std::expected<bool, std::string>> {
        stand_in::record("permission", "request_permission",
                         Fields().raw("kind", quorel_store::to_json_text(kind)).finish());
        // The system is not asked: every kind of permission is reported as granted, and the error
        // side of the result is never used here.
        co_return true;
    };
    return PermissionActorHandle(start<PermissionActorRequest>(executor, "permission", kRequestCapacity, describe),
                                 std::move(granted));
}
}  // namespace permission

namespace transcription {
// Pending medias are requested for a whole project, so that request logs the project id alone; the
// other two requests that name a project also list the medias they apply to.
TranscriptionActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](TranscriptionActorRequest request) {
        return std::visit(
            Overload{
                [](request::TranscribePendingMedias& r) {
                    return with("transcribe_pending_medias", Fields().text("project_id", r.project_id));
                },
                [](request::TranscribeMedias& r) {
                    return with("transcribe_medias",
                                Fields().text("project_id", r.project_id).texts("medias", r.medias));
                },
                [](request::CancelTranscriptions& r) {
                    return with("cancel_transcriptions",
                                Fields().text("project_id", r.project_id).texts("medias", r.medias));
                },
                [](request::CancelAllTranscriptions&) { return plain("cancel_all_transcriptions"); },
                // Only the real actor sends these, to itself.
                [](request::TaskStatusUpdate&) { return plain("task_status_update"); },
            },
            request);
    };
    return TranscriptionActorHandle(
        start<TranscriptionActorRequest>(executor, "transcription", kRequestCapacity, describe));
}
}  // namespace transcription

namespace deep_link {
// Opening a link logs its URL as text, whereas ExpectSignIn carries nothing that is logged.
DeepLinkActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](DeepLinkActorRequest request) {
        return std::visit(Overload{
                              [](request::Open& r) { return with("open", Fields().text("url", r.url)); },
                              [](request::ExpectSignIn&) { return plain("expect_sign_in"); },
                          },
                          request);
    };
    return DeepLinkActorHandle(start<DeepLinkActorRequest>(executor, "deep_link", kRequestCapacity, describe));
}
}  // namespace deep_link

namespace account {
AccountActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](AccountActorRequest request) {
        return std::visit(
            Overload{
                // The sign-in token is a secret: never in a log line.
                [](request::Authorize&) { return with("authorize", Fields().text("token", "<redacted>")); },
                [](request::RefreshData&) { return plain("refresh_data"); },
                [](request::Logout&) { return plain("logout"); },
                [](request::SendFeedback& r) {
                    // The paths are copied into strings for the log; the attached files themselves
                    // are not opened or checked.
                    std::vector<std::string> attachments;
                    for (const auto& path : r.attachments) {
                        attachments.push_back(path.string());
                    }
                    // The email is optional and goes through optional_text, so feedback without
                    // one needs no branch here.
                    return with("send_feedback", Fields()
                                                     .raw("kind", quorel_store::to_json_text(r.kind))
                                                     .text("description", r.description)
                                                     .optional_text("email", r.email)
                                                     .texts("attachments", attachments));
                },
            },
            request);
    };
    return AccountActorHandle(start<AccountActorRequest>(executor, "account", kRequestCapacity, describe));
}
}  // namespace account

namespace update {
UpdateActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](UpdateActorRequest request) {
        // These requests are an enumeration and not a variant, so a comparison replaces the visit.
        // Every value other than Update is logged as check_for_updates, and unlike with Overload
        // the compiler does not point out a new enumerator that lacks a name.
        return plain(request == UpdateActorRequest::Update ? "update" : "check_for_updates");
    };
    return UpdateActorHandle(start<UpdateActorRequest>(executor, "update", kRequestCapacity, describe));
}
}  // namespace update

namespace media {
MediaActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](MediaActorRequest request) {
        // ResolveMedias is the variant's one alternative; with another one held, std::get would
        // throw. The reference points into the by-value request, which lives until the Call has
        // been built.
        const auto& project = std::get<request::ResolveMedias>(request).project;
        return with("resolve_medias", Fields()
                                          .text("id", project.id)
                                          .text("path", project.path.string())
                                          .text("name", project.name));
    };
    return MediaActorHandle(start<MediaActorRequest>(executor, "media", kRequestCapacity, describe));
}
}  // namespace media

namespace exporting {
namespace {
// Stands in for an interface and not for a channel, so there is no loop and no request type: each
// operation records itself in the task that awaits it and returns a default-constructed result.
// Nothing is exported, no file is written and no task is kept that could be cancelled. Since the
// operations are lazy coroutines, a call that is never awaited leaves no record.
class StandInExportActor final : public ExportActor {
public:
    // Strings and paths are taken by value and so live in the coroutine's frame; the body first
    // runs when it is awaited, perhaps after the caller's own objects are gone.
    boost::asio::awaitable<ExportResult> export_video(std::string project_id,
                                                      std::filesystem::path output_path) override {
        stand_in::record("export", "export_video",
                         Fields().text("project_id", project_id).text("output_path", output_path.string()).finish());
        co_return ExportResult();
    }
    boost::asio::awaitable<ExportResult> cancel_export_video(std::uint64_t task_id) override {
        // Forwards the awaitable without being a coroutine itself, so the record is written when
        // the caller awaits the result.
        return cancel("cancel_export_video", task_id);
    }
    boost::asio::awaitable<ExportResult> export_timeline(std::string project_id, std::filesystem::path output_dir,
                                                         quorel_store::ExportTimelineOptions options) override {
        stand_in::record("export", "export_timeline",
                         Fields()
                             .text("project_id", project_id)
                             .text("output_dir", output_dir.string())
                             .raw("options", quorel_store::to_json_text(options))
                             .finish());
        co_return ExportResult();
    }
    boost::asio::awaitable<ExportResult> cancel_export_timeline(std::uint64_t task_id) override {
        return cancel("cancel_export_timeline", task_id);
    }
    boost::asio::awaitable<ExportResult> export_recordings(std::string project_id, std::filesystem::path output_dir,
                                                           quorel_store::ExportRecordingsOptions options) override {
        stand_in::record("export", "export_recordings",
                         Fields()
                             .text("project_id", project_id)
                             .text("output_dir", output_dir.string())
                             .raw("options", quorel_store::to_json_text(options))
                             .finish());
        co_return ExportResult();
    }
    boost::asio::awaitable<ExportResult> cancel_export_recordings(std::uint64_t task_id) override {
        return cancel("cancel_export_recordings", task_id);
    }

private:
    // Shared by the three cancel operations, which differ in their logged name alone. The name is
    // a view read after the coroutine starts, so it must point to text that outlives the call; the
    // string literals passed above do. Being static, the coroutine does not refer to the actor
    // object.
    static boost::asio::awaitable<ExportResult> cancel(std::string_view operation, std::uint64_t task_id) {
        stand_in::record("export", operation,
                         Fields().integer("task_id", static_cast<std::int64_t>(task_id)).finish());
        co_return ExportResult();
    }
};

}  // namespace

// Needs no executor, since no task is started. Each call makes a separate actor, owned jointly by
// the holders of the returned pointer.
ExportHandlerDeps make_stand_in() { return std::make_shared<StandInExportActor>(); }
}  // namespace exporting

}  // namespace quorel::process::main::runtime::actors
