// quorel-actor-sim: runs the main process's actors on a store manager and
// plays the command actor: every command an actor sends is applied to the
// store, then printed as `command <tree text>`. The actors: project,
// media, recovery, module, task (its workers are task-worker processes of
// this very executable: `quorel-actor-sim service ...` runs the service
// process kind as `quorel` does), sound effect, deep link, external
// command (fed by an external client of the tool's own IPC manager, as a
// second start of the program would feed it), transcription (its tasks run
// through the task actor, the whisper model comes from the module actor),
// export (its tasks too; analytics events print as `event <name>
// <properties>`),
// tour and wizard (started with
// the tool: the wizard opens the first-run wizard when the permissions and
// activity records, loaded by command lines within 5 s, miss a step; the
// tour, without rules, logs a warning for each open advice every 500 ms) and
// menu (it follows the store and sends the application menu to the window
// actor) and player (its sessions' services are player processes of this
// executable; its debug records are logged). The tool holds the window
// actor's handle itself: every request the window actor would get prints
// `window-actor <Variant>`, followed by the window id when the request has
// one, and `PushFrames` by each frame's channel and size; a window creation
// answers a new id, counting up from 1. The playback actor starts its
// `playback` services from this executable too.
//
// Input, one JSON object per line, handled in turn. A line with `op` is a
// request to an actor; any other line is a command envelope applied to the
// store. After each line the commands queued by then are applied and printed.
//
//   {"op":"create","template":"empty"}
//   {"op":"open","project_path":"/p.qxprojbundle","template":null,"create_if_not_exist":false}
//   {"op":"duplicate","project_id":"…"}            also "project_path"
//   {"op":"delete","project_id":"…","project_path":"…"}
//   {"op":"close","project_id":"…"}  {"op":"delete_medias","project_id":"…"}
//   {"op":"medias_path","project_id":"…"}  {"op":"close_all"}
//   {"op":"open_folder","path":"…"}  {"op":"open_file_in_folder","path":"…"}
//   {"op":"wait","seconds":6}                     commands keep being applied; with
//                                                 "mark":"…", prints `waited …` at its end
//   {"op":"resolve_medias","id":"…","path":"…","name":"…"}
//   {"op":"recover","project_id":"…","media_id":"…"}
//   {"op":"module","module":"WhisperModelGgmlSmallQ5","reply":true}
//   {"op":"beep"}  {"op":"pending_transcriptions","project_id":"…"}
//   {"op":"transcribe_pending_medias","project_id":"…"}  {"op":"cancel_all_transcriptions"}
//   {"op":"transcribe_medias","project_id":"…","medias":["…"]}   also "cancel_transcriptions"
//   {"op":"export_video","project_id":"…","path":"/out.mp4"}
//   {"op":"export_timeline","project_id":"…","output_dir":"…","options":{"format":{"kind":"DaVinciXML"},…}}
//   {"op":"export_recordings","project_id":"…","output_dir":"…","options":{"merge_audio_and_video":true}}
//   {"op":"cancel_export_video","task_id":1}   also "cancel_export_timeline", "cancel_export_recordings"
//   {"op":"deep_link","url":"quorel://account/authorize/…"}  {"op":"expect_sign_in"}
//   {"op":"external","message":{"RequestOpenProject":{"project_path":"…"}}}
//                                                 or {"RequestOpenDeepLink":{"deep_link":"…"}}
//   {"op":"menu_click","id":"new_project"}   a MenuItemClicked window event;
//                                            waits a second for its commands
//   {"op":"show_menu","window":1}  {"op":"show_context_menu","window":1,"menu":{"items":[…]}}
//   {"op":"create_notification","title":"…","description":"…","kind":{"kind":"Info"},"progress":0.5,
//    "foreground":true,"closeable":true,"actions":[…]}   store JSON forms; description, progress,
//                                            foreground, closeable, actions optional
//   {"op":"update_notification","id":"…","progress":null,…}   absent keeps, a value sets,
//                                            null clears description or progress
//   {"op":"playback_register","project_id":"…"}   also "playback_unregister"
//   {"op":"playback_play"}  {"op":"playback_pause"}  {"op":"playback_restart"}
//   {"op":"playback_seek","time":1.5}  {"op":"playback_set_parameter","key":"…","value":"…"}
//   {"op":"player_register","project_id":"…","session_id":"…","medias":[…],"autoplay":true}
//                                            medias as PlayerMedia JSON; autoplay optional
//   {"op":"player_unregister","session_id":"…"}  also "player_play", "player_pause"
//   {"op":"player_seek","session_id":"…","time":1.5}
//
// With `--capture` the local-capture actor runs too (its services are
// processes of this executable, its previews open through a consumer pool
// with its collector), the log shows debug records and commands print and
// apply as they come:
//
//   {"op":"local_capture","request":"StartPreview","sources":[{"source":"…","configuration":null}]}
//   {"op":"local_capture","request":"StartRecording","sources":[…],"options":{…}}   service forms
//   {"op":"local_capture","request":"StopPreview"}   also PrepareSources (sources), StopRecording,
//                                                    PauseRecording, ResumeRecording, Restart, ReleaseSources
//
// and so does the recording actor, beside the local-capture, recovery and
// sound-effect actors; its analytics events print as `event desktop.<name>
// <properties JSON>` and its dialogs follow QUOREL_DIALOG_ANSWERS:
//
//   {"op":"recording","request":"StartCountdown"}   also SkipCountdown, CancelCountdown,
//                                                  StopRecording, PauseRecording, ResumeRecording
//   {"op":"recording","request":"PrepareSources","sources":[{"source":"…","configuration":null}]}
//   {"op":"recording","request":"StartRecording","sources":[…],"project_id":"…","scene_id":"…",
//    "take_id":"…","media_ids":{"<source>":"<media>"},"media_paths":{"<media>":"<path>"},
//    "video_encoder":{"kind":"Hardware"}}          store forms
//   {"op":"local_capture_event","event":"ServiceCrashed"}   published on the local-capture
//   {"op":"local_capture_event","event":{"StatusUpdate":{"status":"Ready"}}}   actor's broadcast;
//                                 also {"MediasFinalized":{"context":…,"updates":[…]}} and
//                                 {"ErrorPacket":{"source":…,"error":…}}, service message forms
//
// Each local-capture event prints one line: `local-capture-event StatusUpdate
// <status JSON or null>`, `… PreviewVideoPacket <source> <width>x<height>`,
// `… PreviewAudioPacket <source> <samples>`, `… MediasFinalized <context
// JSON> <updates JSON>`, `… ErrorPacket <source or null> <readable error>`
// or `… ServiceCrashed`.
//
// Output: `reply <compact JSON>` ({"id":…,"path":…,"name":…}, a path string
// such as a new notification's id, null, or the JSON list of media ids of
// pending_transcriptions), `error <text>`, `command <tree text>`,
// `window-actor <Variant> [window id]` (`window-actor PushFrames <channel>
// <width>x<height>` for frames), `module <name> <path>` once a module asked
// for with a reply is ready, and `event <name> <properties>`. Logs go to
// standard error.

#include "actor_sim.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor_sim_sources.hpp"
#include "event_line.hpp"
#include "quorel/entry.hpp"
#include "quorel/ipc/client.hpp"
#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/cache.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/command/dispatch.hpp"
#include "quorel/process/main/runtime/actors/deep_link/actor.hpp"
#include "quorel/process/main/runtime/actors/export/actor.hpp"
#include "quorel/process/main/runtime/actors/external_command/actor.hpp"
#include "quorel/process/main/runtime/actors/launcher.hpp"
#include "quorel/process/main/runtime/actors/local_capture/handle.hpp"
#include "quorel/process/main/runtime/actors/local_capture/session.hpp"
#include "quorel/process/main/runtime/actors/media/actor.hpp"
#include "quorel/process/main/runtime/actors/menu/handle.hpp"
#include "quorel/process/main/runtime/actors/module/actor.hpp"
#include "quorel/process/main/runtime/actors/notification/notification.hpp"
#include "quorel/process/main/runtime/actors/playback/handle.hpp"
#include "quorel/process/main/runtime/actors/player/handle.hpp"
#include "quorel/process/main/runtime/actors/project/actor.hpp"
#include "quorel/process/main/runtime/actors/recording/actor.hpp"
#include "quorel/process/main/runtime/actors/recovery/actor.hpp"
#include "quorel/process/main/runtime/actors/shared_pool.hpp"
#include "quorel/process/main/runtime/actors/sound_effect/actor.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel/process/main/runtime/actors/tour/actor.hpp"
#include "quorel/process/main/runtime/actors/transcription/actor.hpp"
#include "quorel/process/main/runtime/actors/transcription/selection.hpp"
#include "quorel/process/main/runtime/actors/window/handle.hpp"
#include "quorel/process/main/runtime/actors/wizard/actor.hpp"
#include "quorel_analytics/analytics.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store/service_messages.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"
#include "stderr_logger.hpp"
#include "tools.hpp"

namespace quorel::tool::actor_sim {

namespace {

// The window actor's requests by variant index, as the tool prints them.
constexpr std::string_view kWindowRequestNames[] = {"CreateMainWindow",
                                                    "ActivateMainWindow",
                                                    "CreateRecorderWindow",
                                                    "CloseRecorderWindows",
                                                    "CreateTeleprompterWindow",
                                                    "CloseTeleprompterWindow",
                                                    "SetTeleprompterTransparency",
                                                    "Exit",
                                                    "OpenDevtools",
                                                    "PushFrames",
                                                    "AudioStats",
                                                    "UpdateAppMenu",
                                                    "ShowContextMenu",
                                                    "ShowAppMenu",
                                                    "AcquireMainWindowInvisibilityLock",
                                                    "ReleaseMainWindowInvisibilityLock"};
static_assert(std::size(kWindowRequestNames) == std::variant_size_v<window::WindowActorRequest>);

// Plays the window actor: prints each request and gives those awaiting a
// reply the plainest success, so their senders go on as with real windows.
boost::asio::awaitable<void> play_window_actor(quorel_async::mpsc::Receiver<window::WindowActorRequest> requests) {
    std::uint32_t last_window_id = 0;
    for (;;) {
        auto request = co_await requests.recv();
        if (!request) {
            co_return;
        }
        std::optional<std::uint32_t> window_id;
        if (auto* r = std::get_if<window::request::ShowContextMenu>(&*request)) {
            window_id = r->window;
        } else if (auto* r = std::get_if<window::request::ShowAppMenu>(&*request)) {
            window_id = r->window;
        } else if (auto* r = std::get_if<window::request::AudioStats>(&*request)) {
            window_id = r->window;
        }
        std::ostringstream line;
        line << "window-actor " << kWindowRequestNames[request->index()];
        if (window_id) {
            line << ' ' << *window_id;
        }
        if (auto* r = std::get_if<window::request::AudioStats>(&*request)) {
            line << ' ' << r->source_id << ' ' << r->peak;
        }
        if (auto* r = std::get_if<window::request::PushFrames>(&*request)) {
            for (const auto& frame : r->frames) {
                line << ' ' << frame.channel << ' ' << frame.sample->width() << 'x' << frame.sample->height();
            }
        }
        print_line(line.str());
        if (auto* r = std::get_if<window::request::CreateMainWindow>(&*request)) {
            (void)std::move(r->reply).send(++last_window_id);
        } else if (auto* r = std::get_if<window::request::CreateRecorderWindow>(&*request)) {
            (void)std::move(r->reply).send(++last_window_id);
        } else if (auto* r = std::get_if<window::request::CreateTeleprompterWindow>(&*request)) {
            (void)std::move(r->reply).send(++last_window_id);
        } else if (auto* r = std::get_if<window::request::AcquireMainWindowInvisibilityLock>(&*request)) {
            (void)std::move(r->reply).send(std::monostate{});
        }
    }
}

window::WindowActorHandle spawn_window_actor(const quorel_async::Executor& executor) {
    auto [requests, receiver] = quorel_async::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
    auto [events, first_subscriber] =
        quorel_async::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity);
    { auto dropped = std::move(first_subscriber); }
    quorel_async::spawn(executor, play_window_actor(std::move(receiver)));
    return window::WindowActorHandle(std::move(requests), std::move(events), quorel_async::CancellationToken(),
                                     quorel_async::CancellationToken());
}

void print_metadata(const std::expected<project::ProjectMetadata, std::string>& result) {
    if (!result) {
        print_line("error ", result.error());
        return;
    }
    print_line("reply {\"id\":", json_string(result->id), ",\"path\":", json_string(result->path.string()),
               ",\"name\":", json_string(result->name), "}");
}

boost::asio::awaitable<void> print_module_path(module::Module which,
                                               quorel_async::oneshot::Receiver<module::PathResult> reply) {
    auto path = co_await reply.recv();
    if (!path) {
        print_line("error module reply closed");
    } else if (!*path) {
        print_line("error module ", module::module_name(which), ' ', path->error());
    } else {
        print_line("module ", module::module_name(which), ' ', (*path)->path.string());
    }
}

boost::asio::awaitable<void> pending_transcriptions(const Sim& sim, const std::string& project_id) {
    std::string out = "[";
    bool found = false;
    {
        auto view = co_await sim.store->view()->read();
        if (const auto* project = quorel_store_core::find_project(view->root, project_id)) {
            found = true;
            for (const quorel_store::Media* selected : actors::transcription::pending_transcription_medias(*project)) {
                out += out.size() > 1 ? "," : "";
                out += json_string(std::string(selected->id));
            }
        }
    }
    if (!found) {
        print_line("error Project not found: ", project_id);
    } else {
        print_line("reply ", out, "]");
    }
}

// Hands `message` to the IPC manager as a second instance does, which
// publishes it to the external command actor.
boost::asio::awaitable<std::expected<void, std::string>> send_external(Sim& sim,
                                                                       const quorel_json::JsonValue* message) {
    if (message == nullptr) {
        co_return std::unexpected(std::string("missing field `message`"));
    }
    auto parsed = quorel_store::from_json_tree<quorel_store::IpcExternalMessage>(*message);
    if (!parsed) {
        co_return std::unexpected(parsed.error().to_string());
    }
    auto tree = quorel_store::to_message_tree(*parsed);
    if (!tree) {
        co_return std::unexpected(std::move(tree.error()));
    }
    if (!sim.external_client) {
        auto client = co_await quorel::ipc::IpcClient::connect_write_only(sim.external_port);
        if (!client) {
            co_return std::unexpected(std::move(client.error()));
        }
        sim.external_client.emplace(std::move(*client));
        quorel_store::ServiceIpcMessage registration{quorel_store::ServiceIpcMessage::Register{0}};
        CO_TRY(co_await sim.external_client->send(std::move(registration)));
    }
    quorel_store::ServiceIpcMessage payload{quorel_store::ServiceIpcMessage::Payload{std::move(*tree)}};
    co_return co_await sim.external_client->send(std::move(payload));
}

// Printed once applied: a reader that sees the line and writes its next one
// finds the command in the store, though actors apply theirs as they come.
boost::asio::awaitable<void> apply(quorel_store_core::StoreManager& store, quorel_store::GenericCommand command) {
    const std::string text = quorel_store::to_tree_text(command);
    auto applied = co_await store.apply_command(std::move(command));
    print_line("command ", text);
    if (!applied) {
        print_line("error ", applied.error().message);
    }
}

boost::asio::awaitable<void> drain(Sim& sim) {
    for (;;) {
        auto command = sim.commands.try_recv();
        if (!command) {
            co_return;
        }
        co_await apply(*sim.store, std::move(*command));
    }
}

boost::asio::awaitable<void> wait_applying(Sim& sim, double seconds) {
    const auto deadline = quorel_async::Clock::now() + std::chrono::duration_cast<quorel_async::Clock::duration>(
                                                           std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    co_await apply_until(sim, deadline);
}

// --- The local-capture actor (--capture) ---

boost::asio::awaitable<void> print_capture_events(quorel_async::broadcast::Receiver<local_capture::LocalCaptureEvent> events) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) {
            if (event.error().kind == quorel_async::broadcast::RecvError::Kind::Closed) {
                co_return;
            }
            quorel_log::warn("quorel::tool::actor_sim", "Local capture events lagged: {}", event.error().message());
            continue;
        }
        const std::string line = capture_event_line(*event);
        print_line(line);
    }
}

boost::asio::awaitable<void> apply_as_they_come(std::shared_ptr<quorel_store_core::StoreManager> store,
                                                actors::CommandReceiver commands) {
    for (;;) {
        auto command = co_await commands.recv();
        if (!command) {
            co_return;
        }
        co_await apply(*store, std::move(*command));
    }
}

// The project actor's and the launcher's ops; false for any other op.
boost::asio::awaitable<bool> project_request(const Sim& sim, const std::string& op,
                                             const quorel_json::JsonObject& object) {
    // Arguments are built in locals: g++ 12 moves temporaries of a co_await
    // expression into the coroutine frame bitwise.
    const auto& projects = sim.projects;
    std::optional<std::string> template_name = text_member(object, "template");
    std::optional<std::string> project_id = text_member(object, "project_id");
    std::optional<std::filesystem::path> project_path = path_member(object, "project_path");
    std::string id = project_id.value_or("");
    std::string path_text = text_member(object, "path").value_or("");
    if (op == "create") {
        print_metadata(co_await projects.create(template_name));
    } else if (op == "open") {
        const quorel_json::JsonValue* create = object.find("create_if_not_exist");
        const bool create_if_not_exist = create != nullptr && create->as_bool() != nullptr && *create->as_bool();
        std::filesystem::path folder = project_path.value_or("");
        print_metadata(co_await projects.open(folder, template_name, create_if_not_exist));
    } else if (op == "duplicate") {
        print_metadata(co_await projects.duplicate(project_id, project_path));
    } else if (op == "delete") {
        print_void(co_await projects.delete_project(project_id, project_path));
    } else if (op == "close") {
        print_void(co_await projects.close(id));
    } else if (op == "delete_medias") {
        print_void(co_await projects.delete_medias(id));
    } else if (op == "medias_path") {
        auto path = co_await projects.medias_path(id);
        if (path) {
            print_line("reply ", json_string(path->string()));
        } else {
            print_line("error ", path.error());
        }
    } else if (op == "close_all") {
        print_void(co_await projects.close_all());
    } else if (op == "open_folder") {
        std::filesystem::path folder = path_text;
        print_void(co_await actors::launcher::open_folder(folder));
    } else if (op == "open_file_in_folder") {
        print_void(co_await actors::launcher::open_file_in_folder(path_text));
    } else {
        co_return false;
    }
    co_return true;
}

// Asks the module actor for a module's path; with "reply", prints the path
// once the module is ready.
boost::asio::awaitable<void> module_request(const Sim& sim, const quorel_json::JsonObject& object) {
    const std::string name = text_member(object, "module").value_or("");
    const auto which = module::module_by_name(name);
    const quorel_json::JsonValue* reply = object.find("reply");
    const bool wants_reply = reply != nullptr && reply->as_bool() != nullptr && *reply->as_bool();
    if (!which) {
        print_line("error unknown module: ", name);
        co_return;
    }
    std::optional<module::PathReply> sender;
    if (wants_reply) {
        auto [reply_sender, receiver] = quorel_async::oneshot::channel<module::PathResult>();
        sender.emplace(std::move(reply_sender));
        auto executor = co_await boost::asio::this_coro::executor;
        quorel_async::spawn(executor, print_module_path(*which, std::move(receiver)));
    }
    print_void(co_await sim.modules.get_module_path(*which, std::move(sender)));
}

boost::asio::awaitable<void> request(Sim& sim, const std::string& op, const quorel_json::JsonObject& object) {
    if (co_await project_request(sim, op, object)) {
        co_return;
    }
    // Arguments are built in locals: g++ 12 moves temporaries of a co_await
    // expression into the coroutine frame bitwise.
    std::string id = text_member(object, "project_id").value_or("");
    std::string path_text = text_member(object, "path").value_or("");
    if (op == "wait") {
        co_await wait_applying(sim, number_member(object, "seconds"));
        // A reader that writes its next wait once this one ended never
        // queues the lines it writes later behind a pile of waits.
        if (auto mark = text_member(object, "mark")) {
            print_line("waited ", *mark);
        }
    } else if (op == "resolve_medias") {
        project::ProjectMetadata metadata{text_member(object, "id").value_or(""), path_text,
                                          text_member(object, "name").value_or("")};
        print_void(co_await sim.medias.resolve_medias(std::move(metadata)));
    } else if (op == "recover") {
        std::string media_id = text_member(object, "media_id").value_or("");
        print_void(co_await sim.recoveries.request_recovery(id, std::move(media_id)));
    } else if (op == "module") {
        co_await module_request(sim, object);
    } else if (op == "beep") {
        print_void(co_await sim.sound_effects.request_beep());
    } else if (op == "transcribe_pending_medias") {
        print_void(co_await sim.transcriptions.transcribe_pending_medias(id));
    } else if (op == "transcribe_medias" || op == "cancel_transcriptions") {
        std::vector<std::string> medias;
        const quorel_json::JsonValue* listed = object.find("medias");
        if (const quorel_json::JsonArray* items = listed != nullptr ? listed->as_array() : nullptr) {
            for (const auto& item : *items) {
                if (item.as_string() != nullptr) {
                    medias.push_back(item.as_string()->str());
                }
            }
        }
        if (op == "transcribe_medias") {
            print_void(co_await sim.transcriptions.transcribe_medias(id, std::move(medias)));
        } else {
            print_void(co_await sim.transcriptions.cancel_transcriptions(id, std::move(medias)));
        }
    } else if (op == "cancel_all_transcriptions") {
        print_void(co_await sim.transcriptions.cancel_all_transcriptions());
    } else if (op == "pending_transcriptions") {
        co_await pending_transcriptions(sim, id);
    } else if (op == "deep_link") {
        std::string url = text_member(object, "url").value_or("");
        print_void(co_await sim.deep_links.open(std::move(url)));
    } else if (op == "expect_sign_in") {
        print_void(co_await sim.deep_links.expect_sign_in());
    } else if (op == "external") {
        print_void(co_await send_external(sim, object.find("message")));
    } else if (op == "local_capture") {
        if (!sim.capture) {
            print_line("error the local-capture actor runs with --capture");
        } else {
            print_void(co_await capture_request(*sim.capture, object));
        }
    } else if (op == "recording" || op == "local_capture_event") {
        if (!sim.capture || !sim.recording) {
            print_line("error the recording actor runs with --capture");
        } else if (op == "recording") {
            print_void(co_await recording_request(*sim.recording, object));
        } else {
            print_void(publish_capture_event(*sim.capture, object));
        }
    } else if (sources::is_source_op(op)) {
        if (!sim.sources) {
            print_line("error the source actors run with --capture");
        } else {
            auto line = co_await sources::request(*sim.sources, op, object);
            print_line(line);
        }
    } else if (is_menu_or_notification_op(op)) {
        co_await menu_or_notification_request(sim, op, object);
    } else if (is_export_op(op)) {
        co_await export_request(sim, op, object);
    } else if (op.starts_with("playback_")) {
        co_await playback_request(sim, op, object);
    } else if (is_player_op(op)) {
        co_await player_request(sim, op, object);
    } else {
        print_line("error unknown op: ", op);
    }
}

boost::asio::awaitable<void> handle_line(Sim& sim, std::string line) {
    auto value = quorel_json::parse_text(line);
    const quorel_json::JsonObject* object = value ? value->as_object() : nullptr;
    if (object != nullptr && object->find("op") != nullptr) {
        std::string op = text_member(*object, "op").value_or("");
        co_await request(sim, op, *object);
    } else {
        auto command = quorel_store::from_json_text<quorel_store::GenericCommand>(line);
        if (!command) {
            print_line("error ", command.error().to_string());
        } else if (auto applied = co_await sim.store->apply_command(std::move(*command)); !applied) {
            print_line("error ", applied.error().message);
        }
    }
    co_await drain(sim);
}

}  // namespace

boost::asio::awaitable<void> apply_until(Sim& sim, quorel_async::Clock::time_point deadline,
                                         std::optional<quorel_async::Clock::duration> quiet_after) {
    for (;;) {
        auto event = co_await quorel_async::select(sim.commands.recv_op(), quorel_async::sleep_until_op(deadline));
        if (event.index() == 1) {
            co_return;
        }
        auto command = std::get<0>(std::move(event));
        if (!command) {
            co_return;
        }
        co_await apply(*sim.store, std::move(*command));
        if (quiet_after) {
            deadline = quorel_async::Clock::now() + *quiet_after;
        }
    }
}

int run(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "service") {
        // A worker's terminal log would land among the tool's answers, which
        // own standard output.
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        return quorel::main(argc, argv);
    }
    const bool capture = argc > 1 && std::string_view(argv[1]) == "--capture";
    // The player and playback actors' debug records tell when a session's
    // service ended; with --capture every debug record prints.
    (void)quorel_log::set_logger(
        capture ? std::make_unique<quorel::tool::StderrLogger>()
                : std::make_unique<quorel::tool::StderrLogger>("quorel::process::main::runtime::actors::play"));
    quorel_log::set_max_level(quorel_log::LevelFilter::Debug);
    (void)quorel_analytics::init({}, [](quorel_analytics::Event event) {
        print_line(event_line(event));
    });
    auto runtime = quorel_async::Runtime::multi_thread("actor-sim", 2);
    auto store = quorel_store_core::StoreManager::create();
    auto [command_sender, commands] =
        quorel_async::mpsc::channel<quorel_store::GenericCommand>(actors::kCommandChannelCapacity);
    auto ipc = runtime.block_on(quorel::ipc::IpcManager::create());
    if (!ipc) {
        std::cerr << "failed to create IPC manager: " << ipc.error() << '\n';
        return 1;
    }
    auto tasks = actors::task::spawn(runtime.executor(), *ipc, actors::cache::spawn(runtime.executor()));
    auto recoveries = recovery::spawn(runtime.executor(), store, tasks, command_sender);
    auto windows = spawn_window_actor(runtime.executor());
    actors::external_command::spawn(runtime.executor(), *ipc, command_sender, windows);
    actors::tour::spawn(runtime.executor(), actors::tour::TourActor(store, command_sender));
    actors::wizard::spawn(runtime.executor(), actors::wizard::WizardActor{store, command_sender});
    std::optional<local_capture::LocalCaptureActorHandle> capture_actor;
    std::optional<recording::RecordingActorHandle> recording_actor;
    auto sound_effects = sound_effect::spawn(runtime.executor());
    std::shared_ptr<sources::SourceActors> source_actors;
    // With --capture, commands apply as they come; the lines' own draining
    // then reads a channel that stays empty.
    auto [idle_sender, idle_commands] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(1);
    if (capture) {
        quorel_shared_pool::ConsumerPool pool;
        actors::shared_pool::spawn(runtime, pool);
        capture_actor = local_capture::spawn(runtime.executor(), {*ipc, pool, command_sender, {}});
        quorel_async::spawn(runtime.executor(), print_capture_events(capture_actor->subscribe()));
        recording_actor =
            recording::spawn(runtime.executor(), {*capture_actor, command_sender, store, recoveries, sound_effects});
        source_actors = sources::spawn(runtime.executor(), {*ipc, tasks, command_sender, *capture_actor, windows});
        quorel_async::spawn(runtime.executor(), apply_as_they_come(store, std::move(commands)));
        commands = std::move(idle_commands);
    }
    {
        auto menus = menu::spawn(runtime.executor(), store, windows, command_sender);
        auto modules = module::spawn(runtime.executor(), module::settings_from_environment());
        auto transcriptions = actors::transcription::spawn(runtime.executor(), store, modules, tasks, command_sender);
        auto projects = project::spawn(runtime.executor(), command_sender, store);
        Sim sim{store,
                std::move(commands),
                projects,
                media::spawn(runtime.executor(), store, tasks, recoveries, command_sender),
                recoveries,
                modules,
                sound_effects,
                windows,
                deep_link::spawn(runtime.executor(), command_sender),
                quorel::ipc::IpcPort{ipc->name(), 0},
                std::nullopt,
                menus,
                transcriptions,
                actors::exporting::create(tasks, store, projects, command_sender),
                command_sender,
                player::spawn(runtime.executor(),
                              {*ipc, quorel_shared_pool::ConsumerPool(), store, command_sender, windows}),
                capture_actor,
                recording_actor,
                actors::playback::spawn(runtime.executor(),
                                        {*ipc, quorel_shared_pool::ConsumerPool(), store, command_sender, windows}),
                source_actors};
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) {
                continue;
            }
            runtime.block_on(handle_line(sim, line));
        }
    }
    recording_actor.reset();
    if (capture_actor) {
        // Its session's process is terminated in the background.
        runtime.block_on(capture_actor->shutdown());
    }
    return 0;
}

}  // namespace quorel::tool::actor_sim
