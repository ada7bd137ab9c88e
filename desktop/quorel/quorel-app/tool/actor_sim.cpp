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
#include "event_line.hpp"
#include "stderr_logger.hpp"

#include "tools.hpp"

namespace quorel::tool::actor_sim {

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace project = quorel::process::main::runtime::actors::project;
namespace media = quorel::process::main::runtime::actors::media;
namespace recovery = quorel::process::main::runtime::actors::recovery;
namespace module = quorel::process::main::runtime::actors::module;
namespace sound_effect = quorel::process::main::runtime::actors::sound_effect;
namespace window = quorel::process::main::runtime::actors::window;
namespace deep_link = quorel::process::main::runtime::actors::deep_link;
namespace menu = quorel::process::main::runtime::actors::menu;
namespace notification = quorel::process::main::runtime::actors::notification;
namespace player = quorel::process::main::runtime::actors::player;
namespace local_capture = quorel::process::main::runtime::actors::local_capture;
namespace recording = quorel::process::main::runtime::actors::recording;

// Actors print from the runtime's two threads beside the script's own
// answers: each line goes out whole, and flushed, since a reader waits for
// lines sent between the script's.
std::mutex output_mutex;

template <typename... Parts>
void print_line(const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    line << '\n';
    std::lock_guard lock(output_mutex);
    std::cout << line.str() << std::flush;
}

std::string json_string(const std::string& text) { return quorel_json::write_text(quorel_json::JsonValue(text)); }

struct Sim {
    std::shared_ptr<quorel_store_core::StoreManager> store;
    actors::CommandReceiver commands;
    project::ProjectActorHandle projects;
    media::MediaActorHandle medias;
    recovery::RecoveryActorHandle recoveries;
    module::ModuleActorHandle modules;
    sound_effect::SoundEffectActorHandle sound_effects;
    window::WindowActorHandle windows;
    deep_link::DeepLinkActorHandle deep_links;
    // Where `external` messages go in: the tool's IPC manager, reached as a
    // second instance reaches a main process, over one connection kept open.
    quorel::ipc::IpcPort external_port;
    std::optional<quorel::ipc::IpcClient> external_client;
    menu::MenuActorHandle menus;
    actors::transcription::TranscriptionActorHandle transcriptions;
    actors::exporting::ExportHandlerDeps exports;
    // The notification helpers' way to the store.
    actors::CommandSender command_sender;
    player::PlayerActorHandle players;
    // With --capture.
    std::optional<local_capture::LocalCaptureActorHandle> capture;
    std::optional<recording::RecordingActorHandle> recording;
    actors::playback::PlaybackActorHandle playback;
    std::shared_ptr<sources::SourceActors> sources;
};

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

std::optional<std::string> text_member(const quorel_json::JsonObject& object, std::string_view name) {
    const quorel_json::JsonValue* value = object.find(name);
    if (value == nullptr || value->as_string() == nullptr) {
        return std::nullopt;
    }
    return value->as_string()->str();
}

// A whole or fractional number; 0 when absent.
double number_member(const quorel_json::JsonObject& object, std::string_view name) {
    const quorel_json::JsonValue* value = object.find(name);
    if (value != nullptr && value->as_u64() != nullptr) {
        return static_cast<double>(*value->as_u64());
    }
    if (value != nullptr && value->as_f64() != nullptr) {
        return *value->as_f64();
    }
    return 0;
}

std::optional<std::filesystem::path> path_member(const quorel_json::JsonObject& object, std::string_view name) {
    auto text = text_member(object, name);
    return text ? std::optional<std::filesystem::path>(*text) : std::nullopt;
}

void print_metadata(const std::expected<project::ProjectMetadata, std::string>& result) {
    if (!result) {
        print_line("error ", result.error());
        return;
    }
    print_line("reply {\"id\":", json_string(result->id), ",\"path\":", json_string(result->path.string()),
               ",\"name\":", json_string(result->name), "}");
}

void print_void(const std::expected<void, std::string>& result) {
    if (!result) {
        print_line("error ", result.error());
    } else {
        print_line("reply null");
    }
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
                out += json_string(selected->id);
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
        if (auto sent = co_await sim.external_client->send(std::move(registration)); !sent) {
            co_return sent;
        }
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

// Applies the actors' commands as they come until `deadline`; with
// `quiet_after`, each command moves the deadline to that long after it.
boost::asio::awaitable<void> apply_until(Sim& sim, quorel_async::Clock::time_point deadline,
                                         std::optional<quorel_async::Clock::duration> quiet_after = std::nullopt) {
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

boost::asio::awaitable<void> wait_applying(Sim& sim, double seconds) {
    const auto deadline = quorel_async::Clock::now() + std::chrono::duration_cast<quorel_async::Clock::duration>(
                                                           std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    co_await apply_until(sim, deadline);
}

// --- Menu and notification ops ---

bool is_menu_or_notification_op(std::string_view op) {
    return op == "menu_click" || op == "show_menu" || op == "show_context_menu" || op == "create_notification" ||
           op == "update_notification";
}

// A member read through the store's JSON form of `T`.
template <class T>
std::expected<T, std::string> typed_member(const quorel_json::JsonValue& value, std::string_view name) {
    auto read = quorel_store::from_json_text<T>(quorel_json::write_text(value));
    if (!read) {
        return std::unexpected("invalid " + std::string(name) + ": " + read.error().to_string());
    }
    return std::move(*read);
}

// Absent keeps the value; a value sets it; null clears it where `clearable`.
template <class T, class Field>
std::expected<void, std::string> read_update_field(const quorel_json::JsonObject& object, std::string_view name,
                                                   Field& field, bool clearable) {
    const quorel_json::JsonValue* value = object.find(name);
    if (value == nullptr) {
        return {};
    }
    if (value->is_null()) {
        if constexpr (std::is_same_v<Field, std::optional<std::optional<T>>>) {
            if (clearable) {
                field.emplace(std::nullopt);
                return {};
            }
        }
        return std::unexpected(std::string(name) + " cannot be cleared");
    }
    auto read = typed_member<T>(*value, name);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    field.emplace(std::move(*read));
    return {};
}

std::expected<notification::UpdateNotificationOptions, std::string> update_options(
    const quorel_json::JsonObject& object) {
    notification::UpdateNotificationOptions options;
    for (auto read : {read_update_field<std::string>(object, "title", options.title, false),
                      read_update_field<std::string>(object, "description", options.description, true),
                      read_update_field<quorel_store::NotificationKind>(object, "kind", options.kind, false),
                      read_update_field<double>(object, "progress", options.progress, true),
                      read_update_field<bool>(object, "foreground", options.foreground, false),
                      read_update_field<bool>(object, "closeable", options.closeable, false),
                      read_update_field<bool>(object, "closed", options.closed, false),
                      read_update_field<std::vector<quorel_store::NotificationAction>>(object, "actions",
                                                                                       options.actions, false)}) {
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    return options;
}

// A creation reads the fields of an update; only `title` and `kind` are required.
std::expected<notification::CreateNotificationOptions, std::string> create_options(
    const quorel_json::JsonObject& object) {
    auto read = update_options(object);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (!read->title || !read->kind) {
        return std::unexpected(std::string("title and kind are required"));
    }
    notification::CreateNotificationOptions options;
    options.title = std::move(*read->title);
    options.description = std::move(read->description).value_or(std::nullopt);
    options.kind = std::move(*read->kind);
    options.progress = read->progress.value_or(std::nullopt);
    options.foreground = read->foreground.value_or(false);
    options.closeable = read->closeable.value_or(false);
    options.actions = std::move(read->actions).value_or(std::vector<quorel_store::NotificationAction>{});
    return options;
}

std::uint32_t window_member(const quorel_json::JsonObject& object) {
    const quorel_json::JsonValue* value = object.find("window");
    const std::uint64_t* id = value != nullptr ? value->as_u64() : nullptr;
    return id != nullptr ? static_cast<std::uint32_t>(*id) : 0;
}

// Applies the commands a click dispatches: it waits a second for the first,
// then a little for a second one (an id in both menus dispatches two).
boost::asio::awaitable<void> apply_click_commands(Sim& sim) {
    co_await apply_until(sim, quorel_async::Clock::now() + std::chrono::seconds(1),
                         std::chrono::duration_cast<quorel_async::Clock::duration>(std::chrono::milliseconds(300)));
}

boost::asio::awaitable<void> menu_or_notification_request(Sim& sim, std::string_view op,
                                                          const quorel_json::JsonObject& object) {
    const auto& menus = sim.menus;
    std::uint32_t window_id = window_member(object);
    if (op == "menu_click") {
        std::string id = text_member(object, "id").value_or("");
        // Published as the window actor does for a native menu's click.
        if (!sim.windows.events().send(window::event::MenuItemClicked{std::move(id)})) {
            print_line("error no menu actor follows the window events");
            co_return;
        }
        co_await apply_click_commands(sim);
    } else if (op == "show_menu") {
        print_void(co_await menus.show_menu(window_id));
    } else if (op == "show_context_menu") {
        const quorel_json::JsonValue* value = object.find("menu");
        auto read = value != nullptr
                        ? typed_member<quorel_store::Menu>(*value, "menu")
                        : std::expected<quorel_store::Menu, std::string>(std::unexpected("menu is required"));
        if (!read) {
            print_line("error ", read.error());
            co_return;
        }
        quorel_store::Menu shown = std::move(*read);
        print_void(co_await menus.show_context_menu(window_id, std::move(shown)));
    } else if (op == "create_notification") {
        auto options = create_options(object);
        if (!options) {
            print_line("error ", options.error());
            co_return;
        }
        actors::CommandSender commands = sim.command_sender;
        notification::CreateNotificationOptions created = std::move(*options);
        auto id = co_await notification::create_notification(std::move(commands), std::move(created));
        if (id) {
            print_line("reply ", json_string(*id));
        } else {
            print_line("error ", id.error());
        }
    } else {
        auto options = update_options(object);
        if (!options) {
            print_line("error ", options.error());
            co_return;
        }
        actors::CommandSender commands = sim.command_sender;
        std::string id = text_member(object, "id").value_or("");
        notification::UpdateNotificationOptions update = std::move(*options);
        print_void(co_await notification::update_notification(std::move(commands), std::move(id), std::move(update)));
    }
}

// --- Export ops ---

bool is_export_op(std::string_view op) { return op.starts_with("export_") || op.starts_with("cancel_export_"); }

boost::asio::awaitable<void> export_request(Sim& sim, std::string_view op, const quorel_json::JsonObject& object) {
    auto& exports = *sim.exports;
    std::string project_id = text_member(object, "project_id").value_or("");
    std::filesystem::path output_dir = path_member(object, "output_dir").value_or("");
    const quorel_json::JsonValue* options = object.find("options");
    const quorel_json::JsonValue* task_value = object.find("task_id");
    const std::uint64_t* task_id = task_value != nullptr ? task_value->as_u64() : nullptr;
    std::expected<void, std::string> result = std::unexpected("unknown op: " + std::string(op));
    if (op.starts_with("cancel_") && task_id == nullptr) {
        result = std::unexpected(std::string("task_id is required"));
    } else if (op == "export_video") {
        std::filesystem::path path = path_member(object, "path").value_or("");
        result = co_await exports.export_video(std::move(project_id), std::move(path));
    } else if (op == "export_timeline") {
        auto read = options != nullptr ? typed_member<quorel_store::ExportTimelineOptions>(*options, "options")
                                       : std::unexpected(std::string("options are required"));
        if (!read) {
            result = std::unexpected(std::move(read.error()));
        } else {
            quorel_store::ExportTimelineOptions chosen = std::move(*read);
            result = co_await exports.export_timeline(std::move(project_id), std::move(output_dir), chosen);
        }
    } else if (op == "export_recordings") {
        auto read = options != nullptr ? typed_member<quorel_store::ExportRecordingsOptions>(*options, "options")
                                       : std::unexpected(std::string("options are required"));
        if (!read) {
            result = std::unexpected(std::move(read.error()));
        } else {
            quorel_store::ExportRecordingsOptions chosen = std::move(*read);
            result = co_await exports.export_recordings(std::move(project_id), std::move(output_dir), chosen);
        }
    } else if (op == "cancel_export_video") {
        result = co_await exports.cancel_export_video(*task_id);
    } else if (op == "cancel_export_timeline") {
        result = co_await exports.cancel_export_timeline(*task_id);
    } else if (op == "cancel_export_recordings") {
        result = co_await exports.cancel_export_recordings(*task_id);
    }
    // The request's events print before its answer.
    quorel_analytics::flush();
    print_void(result);
}

// --- Playback ops ---

boost::asio::awaitable<void> playback_request(Sim& sim, std::string_view op, const quorel_json::JsonObject& object) {
    const auto& playback = sim.playback;
    std::string project_id = text_member(object, "project_id").value_or("");
    if (op == "playback_register") {
        print_void(actors::command::register_playback(playback, std::move(project_id)));
    } else if (op == "playback_unregister") {
        print_void(actors::command::unregister_playback(playback, std::move(project_id)));
    } else if (op == "playback_play") {
        print_void(co_await playback.play());
    } else if (op == "playback_pause") {
        print_void(co_await playback.pause());
    } else if (op == "playback_restart") {
        print_void(co_await playback.restart());
    } else if (op == "playback_seek") {
        print_void(co_await playback.seek(number_member(object, "time")));
    } else if (op == "playback_set_parameter") {
        std::string key = text_member(object, "key").value_or("");
        std::string value = text_member(object, "value").value_or("");
        print_void(co_await playback.set_parameter(std::move(key), std::move(value)));
    } else {
        print_line("error unknown op: ", op);
    }
}

// --- Player ops ---

bool is_player_op(std::string_view op) { return op.starts_with("player_"); }

boost::asio::awaitable<void> player_request(Sim& sim, std::string_view op, const quorel_json::JsonObject& object) {
    const auto& players = sim.players;
    std::string session_id = text_member(object, "session_id").value_or("");
    if (op == "player_register") {
        std::vector<quorel_store::PlayerMedia> medias;
        if (const quorel_json::JsonValue* listed = object.find("medias")) {
            auto read = typed_member<std::vector<quorel_store::PlayerMedia>>(*listed, "medias");
            if (!read) {
                print_line("error ", read.error());
                co_return;
            }
            medias = std::move(*read);
        }
        const quorel_json::JsonValue* autoplay = object.find("autoplay");
        std::optional<bool> autoplay_flag;
        if (autoplay != nullptr && autoplay->as_bool() != nullptr) {
            autoplay_flag = *autoplay->as_bool();
        }
        // Queued as the dispatch of "request.player.register" queues it.
        print_void(actors::command::register_player(players, text_member(object, "project_id").value_or(""),
                                                    std::move(session_id), std::move(medias), autoplay_flag));
    } else if (op == "player_unregister") {
        print_void(actors::command::unregister_player(players, std::move(session_id)));
    } else if (op == "player_play") {
        print_void(co_await players.play(std::move(session_id)));
    } else if (op == "player_pause") {
        print_void(co_await players.pause(std::move(session_id)));
    } else if (op == "player_seek") {
        const quorel_json::JsonValue* time = object.find("time");
        const double* seconds = time != nullptr ? time->as_f64() : nullptr;
        const std::uint64_t* whole = time != nullptr ? time->as_u64() : nullptr;
        const double at = seconds != nullptr ? *seconds : whole != nullptr ? static_cast<double>(*whole) : 0.0;
        print_void(co_await players.seek(std::move(session_id), at));
    } else {
        print_line("error unknown op: ", op);
    }
}

// --- The local-capture actor (--capture) ---

std::string capture_event_line(const local_capture::LocalCaptureEvent& event) {
    std::string line = "local-capture-event ";
    if (const auto* e = std::get_if<local_capture::event::PreviewVideoPacket>(&event)) {
        line += "PreviewVideoPacket " + e->source + ' ' + std::to_string(e->packet->width()) + 'x' +
                std::to_string(e->packet->height());
    } else if (const auto* e = std::get_if<local_capture::event::PreviewAudioPacket>(&event)) {
        line += "PreviewAudioPacket " + e->source + ' ' + std::to_string(e->packet->samples());
    } else if (const auto* e = std::get_if<local_capture::event::StatusUpdate>(&event)) {
        line += "StatusUpdate " + (e->status ? quorel_store::to_json_text(*e->status) : std::string("null"));
    } else if (const auto* e = std::get_if<local_capture::event::MediasFinalized>(&event)) {
        line += "MediasFinalized " + quorel_store::to_json_text(e->context) + ' ' + quorel_store::to_json_text(e->updates);
    } else if (const auto* e = std::get_if<local_capture::event::ErrorPacket>(&event)) {
        line += "ErrorPacket " + e->source.value_or("null") + ' ' + local_capture::readable_error(*e->error);
    } else {
        line += "ServiceCrashed";
    }
    return line;
}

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

boost::asio::awaitable<std::expected<void, std::string>> capture_request(const local_capture::LocalCaptureActorHandle& capture,
                                                                         const quorel_json::JsonObject& object) {
    const std::string name = text_member(object, "request").value_or("");
    std::vector<local_capture::SourceSpec> sources;
    quorel_store::LocalCaptureRecordingOptions options;
    const bool listed = name == "PrepareSources" || name == "StartPreview" || name == "StartRecording";
    if (listed) {
        const quorel_json::JsonValue* value = object.find("sources");
        auto read = value != nullptr ? typed_member<std::vector<local_capture::SourceSpec>>(*value, "sources")
                                     : std::unexpected(std::string("sources are required"));
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        sources = std::move(*read);
    }
    if (name == "StartRecording") {
        const quorel_json::JsonValue* value = object.find("options");
        auto read = value != nullptr ? typed_member<quorel_store::LocalCaptureRecordingOptions>(*value, "options")
                                     : std::unexpected(std::string("options are required"));
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        options = std::move(*read);
    }
    if (name == "PrepareSources") {
        co_return co_await capture.prepare_sources(std::move(sources));
    } else if (name == "StartPreview") {
        co_return co_await capture.start_preview(std::move(sources));
    } else if (name == "StopPreview") {
        co_return co_await capture.stop_preview();
    } else if (name == "StartRecording") {
        co_return co_await capture.start_recording(std::move(sources), std::move(options));
    } else if (name == "StopRecording") {
        co_return co_await capture.stop_recording();
    } else if (name == "PauseRecording") {
        co_return co_await capture.pause_recording();
    } else if (name == "ResumeRecording") {
        co_return co_await capture.resume_recording();
    } else if (name == "Restart") {
        co_return co_await capture.restart();
    } else if (name == "ReleaseSources") {
        co_return co_await capture.release_sources();
    }
    co_return std::unexpected("unknown local capture request: " + name);
}

// --- The recording actor (--capture) ---

template <class T>
std::expected<T, std::string> required_member(const quorel_json::JsonObject& object, std::string_view name) {
    const quorel_json::JsonValue* value = object.find(name);
    if (value == nullptr) {
        return std::unexpected(std::string(name) + " is required");
    }
    return typed_member<T>(*value, name);
}

std::expected<recording::RecordingStartRequest, std::string> start_request(const quorel_json::JsonObject& object) {
    recording::RecordingStartRequest start;
    auto sources = required_member<std::vector<quorel_store::SourceSpec>>(object, "sources");
    auto media_ids = required_member<quorel_store::IdMap<std::string>>(object, "media_ids");
    auto media_paths = required_member<quorel_store::IdMap<std::string>>(object, "media_paths");
    auto encoder = required_member<quorel_store::VideoEncoderKind>(object, "video_encoder");
    for (const std::string* error : {sources ? nullptr : &sources.error(), media_ids ? nullptr : &media_ids.error(),
                                     media_paths ? nullptr : &media_paths.error(),
                                     encoder ? nullptr : &encoder.error()}) {
        if (error != nullptr) {
            return std::unexpected(*error);
        }
    }
    start.sources = std::move(*sources);
    start.project_id = text_member(object, "project_id").value_or("");
    start.scene_id = text_member(object, "scene_id").value_or("");
    start.take_id = text_member(object, "take_id").value_or("");
    start.media_ids.insert(media_ids->begin(), media_ids->end());
    for (const auto& [media, path] : *media_paths) {
        start.media_paths.emplace(media, path);
    }
    start.video_encoder = *encoder;
    return start;
}

boost::asio::awaitable<std::expected<void, std::string>> recording_request(
    const recording::RecordingActorHandle& actor, const quorel_json::JsonObject& object) {
    const std::string name = text_member(object, "request").value_or("");
    if (name == "PrepareSources") {
        auto sources = required_member<std::vector<quorel_store::SourceSpec>>(object, "sources");
        if (!sources) {
            co_return std::unexpected(std::move(sources.error()));
        }
        co_return co_await actor.prepare_sources(std::move(*sources));
    } else if (name == "StartRecording") {
        auto start = start_request(object);
        if (!start) {
            co_return std::unexpected(std::move(start.error()));
        }
        co_return co_await actor.start_recording(std::move(*start));
    } else if (name == "StartCountdown") {
        co_return co_await actor.start_countdown();
    } else if (name == "SkipCountdown") {
        co_return co_await actor.skip_countdown();
    } else if (name == "CancelCountdown") {
        co_return co_await actor.cancel_countdown();
    } else if (name == "StopRecording") {
        co_return co_await actor.stop_recording();
    } else if (name == "PauseRecording") {
        co_return co_await actor.pause_recording();
    } else if (name == "ResumeRecording") {
        co_return co_await actor.resume_recording();
    }
    co_return std::unexpected("unknown recording request: " + name);
}

// An event in the form of the service message it stands for.
std::expected<local_capture::LocalCaptureEvent, std::string> capture_event(const quorel_json::JsonValue* value) {
    using Message = quorel_store::LocalCaptureServiceMessage;
    if (value != nullptr && value->as_string() != nullptr && value->as_string()->str() == "ServiceCrashed") {
        return local_capture::event::ServiceCrashed{};
    }
    const quorel_json::JsonObject* object = value != nullptr ? value->as_object() : nullptr;
    if (object == nullptr || object->size() != 1) {
        return std::unexpected(std::string("event must be \"ServiceCrashed\" or an object of one member"));
    }
    const auto& [name, payload] = *object->begin();
    // The actor's own empty status, which the service never sends.
    if (const quorel_json::JsonObject* fields = payload.as_object(); name == "StatusUpdate" && fields != nullptr) {
        if (const quorel_json::JsonValue* status = fields->find("status"); status != nullptr && status->is_null()) {
            return local_capture::event::StatusUpdate{std::nullopt};
        }
    }
    const std::string message_name = name == "MediasFinalized" ? "MediaUpdates" : std::string(name);
    auto message = quorel_store::from_json_text<Message>("{" + json_string(message_name) + ":" +
                                                         quorel_json::write_text(payload) + "}");
    if (!message) {
        return std::unexpected("invalid event: " + message.error().to_string());
    }
    if (auto* status = message->get_if<Message::StatusUpdate>(); status != nullptr && name == "StatusUpdate") {
        return local_capture::event::StatusUpdate{std::move(status->status)};
    }
    if (auto* updates = message->get_if<Message::MediaUpdates>(); updates != nullptr && name == "MediasFinalized") {
        return local_capture::event::MediasFinalized{std::move(updates->context), std::move(updates->updates)};
    }
    if (auto* error = message->get_if<Message::ErrorPacket>(); error != nullptr && name == "ErrorPacket") {
        return local_capture::event::ErrorPacket{
            std::move(error->source), std::make_shared<const quorel_store::LocalCaptureError>(std::move(error->error))};
    }
    return std::unexpected("unknown local capture event: " + std::string(name));
}

std::expected<void, std::string> publish_capture_event(const local_capture::LocalCaptureActorHandle& capture,
                                                       const quorel_json::JsonObject& object) {
    auto event = capture_event(object.find("event"));
    if (!event) {
        return std::unexpected(std::move(event.error()));
    }
    // What the recording must not miss (all but the previews) reaches it on
    // a channel of its own.
    auto recorded = local_capture::recording_event_of(*event);
    if (recorded && !capture.recording_events().send(std::move(*recorded))) {
        return std::unexpected(std::string("nobody takes the recording events"));
    }
    if (!capture.events().send(std::move(*event))) {
        return std::unexpected(std::string("nobody follows the local capture events"));
    }
    return {};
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
        const std::string name = text_member(object, "module").value_or("");
        const auto which = module::module_by_name(name);
        const quorel_json::JsonValue* reply = object.find("reply");
        const bool wants_reply = reply != nullptr && reply->as_bool() != nullptr && *reply->as_bool();
        if (!which) {
            print_line("error unknown module: ", name);
        } else {
            std::optional<module::PathReply> sender;
            if (wants_reply) {
                auto [reply_sender, receiver] = quorel_async::oneshot::channel<module::PathResult>();
                sender.emplace(std::move(reply_sender));
                auto executor = co_await boost::asio::this_coro::executor;
                quorel_async::spawn(executor, print_module_path(*which, std::move(receiver)));
            }
            print_void(co_await sim.modules.get_module_path(*which, std::move(sender)));
        }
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
