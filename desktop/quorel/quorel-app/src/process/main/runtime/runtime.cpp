#include "quorel/process/main/runtime/runtime.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/account/actor.hpp"
#include "quorel/process/main/runtime/actors/activity/actor.hpp"
#include "quorel/process/main/runtime/actors/cache.hpp"
#include "quorel/process/main/runtime/actors/command/deps.hpp"
#include "quorel/process/main/runtime/actors/deep_link/actor.hpp"
#include "quorel/process/main/runtime/actors/export/actor.hpp"
#include "quorel/process/main/runtime/actors/external_command/actor.hpp"
#include "quorel/process/main/runtime/actors/log.hpp"
#include "quorel/process/main/runtime/actors/media/actor.hpp"
#include "quorel/process/main/runtime/actors/media/resource.hpp"
#include "quorel/process/main/runtime/actors/module/actor.hpp"
#include "quorel/process/main/runtime/actors/permission/actor.hpp"
#include "quorel/process/main/runtime/actors/recording/actor.hpp"
#include "quorel/process/main/runtime/actors/recovery/actor.hpp"
#include "quorel/process/main/runtime/actors/settings/actor.hpp"
#include "quorel/process/main/runtime/actors/shared_pool.hpp"
#include "quorel/process/main/runtime/actors/sound_effect/actor.hpp"
#include "quorel/process/main/runtime/actors/source_detect/actor.hpp"
#include "quorel/process/main/runtime/actors/source_thumbnail.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel/process/main/runtime/actors/tour/actor.hpp"
#include "quorel/process/main/runtime/actors/transcription/actor.hpp"
#include "quorel/process/main/runtime/actors/update/actor.hpp"
#include "quorel/process/main/runtime/actors/wizard/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_shared_pool/consumer.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_time/tunable.hpp"
#include "quorel_window/resource_handler.hpp"
#include "quorel/util/directory.hpp"
#include "quorel/util/wait.hpp"

namespace quorel::process::main::runtime {
namespace {

// The screen-path choices of former runs whose process is gone (each run
// makes its own, see `screen_path_file`), and any of this process id's.
void remove_former_screen_paths(const std::filesystem::path& folder) {
    std::error_code ignored;
    const std::string own = "screen-path-" + std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("screen-path-")) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + std::strlen("screen-path-")));
        if (name == own || pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

namespace command = actors::command;
using quorel_store::CommandKind;
using quorel_store::GenericCommand;

using Started = std::expected<void, RuntimeError>;

RuntimeError caused(std::string message, std::string cause) {
    return RuntimeError{std::move(message), {std::move(cause)}};
}

// The hook's verdict on the constructor of `actor`, as the constructor's
// failure ("unable to initialize <actor> actor" and the cause).
Started construct(const RuntimeHooks& hooks, std::string_view actor, std::string_view message) {
    if (hooks.before_actor) {
        auto allowed = hooks.before_actor(actor);
        if (!allowed) {
            return std::unexpected(caused(std::string(message), std::move(allowed.error())));
        }
    }
    return {};
}

GenericCommand plain_command(CommandKind kind) {
    GenericCommand command;
    command.kind = std::move(kind);
    return command;
}

boost::asio::awaitable<Started> create_main_window(actors::window::WindowActorHandle window) {
    auto created = co_await window.create_main_window();
    if (!created) {
        co_return std::unexpected(caused("unable to create main window", std::move(created.error())));
    }
    co_return Started();
}

constexpr std::chrono::seconds kUnsavedSettleTime{2};
// The running exports cancelled at the end get this long to remove what they
// staged: within the five seconds the process gives its runtime to stop.
constexpr std::chrono::milliseconds kEndExportsLimit{3000};
constexpr actors::module::Module kWhisperPreloadModule = actors::module::Module::WhisperModelGgmlSmallQ5;

boost::asio::awaitable<void> preload_whisper_model(actors::module::ModuleActorHandle modules) {
    co_await quorel_async::sleep(kWhisperPreloadDelay);
    auto sent = co_await modules.get_module_path(kWhisperPreloadModule, std::nullopt);
    if (!sent) {
        quorel_log::error(kRuntimeTarget, "unable to preload whisper model: {}", sent.error());
    }
}

struct PreviewTarget {
    std::string project_id;
    std::string scene_id;
    std::string take_id;
};

}  // namespace

std::optional<quorel_store::ActiveProjectTool> parse_tool(std::string_view text) {
    if (text == "script") {
        return quorel_store::ActiveProjectTool::Script;
    }
    if (text == "record") {
        return quorel_store::ActiveProjectTool::Record;
    }
    if (text == "edit") {
        return quorel_store::ActiveProjectTool::Edit;
    }
    return std::nullopt;
}

boost::asio::awaitable<void> preview_first_take(std::shared_ptr<quorel_store_core::StoreManager> store,
                                                actors::CommandSender commands) {
    auto check = [&store]() -> boost::asio::awaitable<std::expected<std::optional<PreviewTarget>, std::string>> {
        auto state = co_await store->view()->read();
        std::optional<PreviewTarget> found;
        if (const auto* screen = state->root.app.active_screen.get_if<quorel_store::ActiveScreen::Project>()) {
            auto project = state->root.projects.find(screen->id);
            if (project != state->root.projects.end()) {
                for (const auto& [scene_id, scene] : project->second.scenes) {
                    if (!scene.takes.empty()) {
                        found = PreviewTarget{screen->id, std::string(scene_id), std::string(scene.takes.begin()->first)};
                        break;
                    }
                }
            }
        }
        co_return found;
    };
    auto target = co_await util::wait::wait_for_condition<PreviewTarget>(
        quorel_time::tunable("preview_first_take_timeout", kPreviewFirstTakeTimeout), check);
    if (!target) {
        quorel_log::error(kRuntimeTarget, "Unable to preview first take: {}", target.error());
        co_return;
    }
    GenericCommand open = plain_command(CommandKind{CommandKind::ProjectTakePreviewDialogOpen{
        quorel_store::TakePreviewDialog{target->scene_id, target->take_id, std::nullopt}}});
    open.scope = quorel_store::Scope{quorel_store::ProjectScope{target->project_id}};
    auto sent = co_await commands.send(std::move(open));
    if (!sent) {
        quorel_panic::panic("unable to send command");
    }
}

namespace {

// The actors the start-up spawns, in the order it spawns them: the runtime
// holds their handles until it ends, and members are destroyed in reverse
// order as the locals they were before.
struct SourceActors {
    actors::project::ProjectActorHandle project;
    actors::sound_effect::SoundEffectActorHandle sound_effect;
    actors::window::WindowActorHandle window;
    std::shared_ptr<actors::cache::CacheActorHandle> cache;
    actors::source_detect::SourceDetectActorHandle source_detect;
    actors::local_capture::LocalCaptureActorHandle local_capture;
    actors::source_preview::SourcePreviewActorHandle source_preview;
    actors::task::TaskActor tasks;
    actors::recovery::RecoveryActorHandle recovery;
    actors::recording::RecordingActorHandle recording;
    actors::playback::PlaybackActorHandle playback;
    actors::player::PlayerActorHandle player;
};

struct ProjectActors {
    actors::permission::PermissionActorHandle permission;
    actors::exporting::ExportHandlerDeps exports;
    actors::media::MediaActorHandle media;
    actors::menu::MenuActorHandle menu;
    actors::module::ModuleActorHandle modules;
    actors::transcription::TranscriptionActorHandle transcription;
    actors::deep_link::DeepLinkActorHandle deep_link;
    actors::account::AccountActorHandle account;
    actors::update::UpdateActorHandle update;
};

// The project, capture and playback actors, each after the hooks allow it.
std::expected<SourceActors, RuntimeError> spawn_source_actors(const quorel_async::Runtime& runtime,
                                                              const RuntimeArgs& args, const ipc::IpcManager& ipc,
                                                              const quorel_shared_pool::ConsumerPool& pool) {
    const quorel_async::Executor executor = runtime.executor();
    const RuntimeHooks& hooks = args.hooks;
    const actors::CommandSender& commands = args.command_sender;
    const auto& store = args.store;

    Started step = construct(hooks, "project", "unable to initialize project actor");
    if (!step) {
        return std::unexpected(std::move(step.error()));
    }
    auto project = actors::project::spawn(executor, commands, store);

    // Its worker plays the recording countdown's beeps.
    auto sound_effect = actors::sound_effect::spawn(executor);

    if (step = construct(hooks, "shared_pool", "unable to initialize shared pool actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    actors::shared_pool::spawn(runtime, pool);

    if (step = construct(hooks, "window", "unable to initialize window actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    actors::window::WindowInputs window_inputs{args.window_manager, commands, store, args.ui_target};
    auto window = actors::window::spawn(executor, std::move(window_inputs));

    if (step = construct(hooks, "cache", "unable to initialize cache actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    auto cache = actors::cache::spawn(executor);

    if (step = construct(hooks, "source_detect", "unable to initialize source detect actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    auto source_detect = actors::source_detect::spawn(executor, ipc, commands);

    if (step = construct(hooks, "local_capture", "unable to initialize local capture actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    auto local_capture = actors::local_capture::spawn(executor, {ipc, pool, commands, {}});

    if (step = construct(hooks, "source_preview", "unable to initialize source preview actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    auto source_preview = actors::source_preview::spawn(executor, {commands, local_capture, window});

    if (step = construct(hooks, "task", "unable to initialize task actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    auto tasks = actors::task::spawn(executor, ipc, cache);

    if (step = construct(hooks, "recovery", "unable to initialize recovery actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    auto recovery = actors::recovery::spawn(executor, store, tasks, commands);

    if (step = construct(hooks, "recording", "unable to initialize recording actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    auto recording = actors::recording::spawn(executor, {local_capture, commands, store, recovery, sound_effect});

    if (step = construct(hooks, "settings", "unable to initialize settings actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    actors::persisted_record::spawn(executor, actors::settings::record(), store, commands);

    if (step = construct(hooks, "playback", "unable to initialize playback actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    auto playback = actors::playback::spawn(executor, {ipc, pool, store, commands, window});

    if (step = construct(hooks, "player", "unable to initialize player actor"); !step) {
        return std::unexpected(std::move(step.error()));
    }
    auto player = actors::player::spawn(executor, {ipc, pool, store, commands, window});

    return SourceActors{std::move(project),        std::move(sound_effect),  std::move(window),
                        std::move(cache),          std::move(source_detect), std::move(local_capture),
                        std::move(source_preview), std::move(tasks),         std::move(recovery),
                        std::move(recording),      std::move(playback),      std::move(player)};
}

// The media, thumbnail and log resources the web view asks the runtime for.
boost::asio::awaitable<Started> register_resource_handlers(
    const quorel_window::resource::ResourceManagerHandle& resources, const actors::media::MediaActorHandle& media,
    const actors::task::TaskActor& tasks) {
    std::vector<std::shared_ptr<const quorel_window::resource::ResourceHandler>> handlers;
    handlers.push_back(std::make_shared<actors::media::MediaResourceHandler>(media));
    handlers.push_back(std::make_shared<actors::source_thumbnail::SourceThumbnailResourceHandler>(tasks));
    handlers.push_back(std::make_shared<actors::log::LogResourceHandler>());
    for (auto& handler : handlers) {
        auto registered = co_await quorel_window::resource::register_handler(resources, std::move(handler));
        if (!registered) {
            co_return std::unexpected(RuntimeError{std::move(registered.error()), {}});
        }
    }
    co_return Started();
}

// The actors behind the project's commands, after those of the sources.
boost::asio::awaitable<std::expected<ProjectActors, RuntimeError>> spawn_project_actors(
    const quorel_async::Executor& executor, const RuntimeArgs& args, const ipc::IpcManager& ipc,
    const SourceActors& sources) {
    const RuntimeHooks& hooks = args.hooks;
    const actors::CommandSender& commands = args.command_sender;
    const auto& store = args.store;

    Started step = construct(hooks, "permission", "unable to initialize permission actor");
    if (!step) {
        co_return std::unexpected(std::move(step.error()));
    }
    auto permission = actors::permission::spawn(executor, sources.tasks, commands);

    if (step = construct(hooks, "activity", "unable to initialize activity actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    actors::persisted_record::spawn(executor, actors::activity::record(), store, commands);

    if (step = construct(hooks, "wizard", "unable to initialize wizard actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    actors::wizard::spawn(executor,
                           actors::wizard::WizardActor{store, commands, actors::wizard::kLoadTimeout, args.shutdown});

    if (step = construct(hooks, "export", "unable to initialize export actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    auto exports = actors::exporting::create(sources.tasks, store, sources.project, commands);

    if (step = construct(hooks, "media", "unable to initialize media actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    auto media = actors::media::spawn(executor, store, sources.tasks, sources.recovery, commands);

    if (step = construct(hooks, "source_thumbnail", "unable to initialize source thumbnail actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    if (step = co_await register_resource_handlers(args.resources, media, sources.tasks); !step) {
        co_return std::unexpected(std::move(step.error()));
    }

    if (step = construct(hooks, "menu", "unable to initialize menu actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    auto menu = actors::menu::spawn(executor, store, sources.window, commands);

    if (step = construct(hooks, "tour", "unable to initialize tour actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    actors::tour::spawn(executor, actors::tour::TourActor(store, commands));

    if (step = construct(hooks, "module", "unable to initialize module actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    auto modules = actors::module::spawn(executor, actors::module::settings_from_environment());

    if (step = construct(hooks, "transcription", "unable to initialize transcription actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    auto transcription = actors::transcription::spawn(executor, store, modules, sources.tasks, commands);

    if (step = construct(hooks, "deep_link", "unable to initialize deep link actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    auto deep_link = actors::deep_link::spawn(executor, commands);

    if (step = construct(hooks, "external_command", "unable to initialize external command actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    actors::external_command::spawn(executor, ipc, commands, sources.window);

    if (step = construct(hooks, "account", "unable to initialize account actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    auto account = actors::account::spawn(executor, commands);

    if (step = construct(hooks, "update", "unable to initialize update actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    auto update = actors::update::spawn(executor, commands);

    co_return ProjectActors{std::move(permission), std::move(exports), std::move(media),
                            std::move(menu),       std::move(modules), std::move(transcription),
                            std::move(deep_link),  std::move(account), std::move(update)};
}

// The project, deep link and tool the command line names, as the commands a
// user's choices would send.
boost::asio::awaitable<Started> send_start_commands(const RuntimeArgs& args) {
    const actors::CommandSender& commands = args.command_sender;
    if (args.project_path) {
        GenericCommand open = plain_command(
            CommandKind{CommandKind::RequestProjectOpen{*args.project_path, args.template_, args.create_if_not_exist}});
        auto sent = co_await commands.send(std::move(open));
        if (!sent) {
            co_return std::unexpected(
                caused("unable to open project with specified path and template", std::string(sent.error().message())));
        }
    }
    if (args.deep_link) {
        GenericCommand open = plain_command(CommandKind{CommandKind::RequestDeepLinkOpen{*args.deep_link}});
        auto sent = co_await commands.send(std::move(open));
        if (!sent) {
            co_return std::unexpected(caused("unable to open deep link", std::string(sent.error().message())));
        }
    }
    if (args.tool) {
        quorel_log::debug(kRuntimeTarget, "Selecting active tool: {}", *args.tool);
        if (auto tool = parse_tool(*args.tool)) {
            GenericCommand select = plain_command(CommandKind{CommandKind::RequestProjectActiveToolUpdate{*tool}});
            auto sent = co_await commands.send(std::move(select));
            if (!sent) {
                co_return std::unexpected(
                    caused("unable to select active tool with specified tool", std::string(sent.error().message())));
            }
        } else {
            quorel_log::error(kRuntimeTarget, "Unknown tool: {}", *args.tool);
        }
    }
    co_return Started();
}

// Logs each open project that still holds changes at the end and marks the
// exit as failed.
boost::asio::awaitable<void> report_unsaved_projects(const RuntimeArgs& args) {
    // The store, not the project actor's table: a save that waits on a
    // locked database holds the table for seconds. A project closed (and
    // so saved) on the way out leaves the store through a command that
    // may still be queued when the shutdown comes: it gets a moment to
    // arrive before the project counts as unsaved.
    const auto& store = args.store;
    std::vector<std::pair<std::string, std::string>> unsaved;
    (void)co_await util::wait::wait_until(
        kUnsavedSettleTime, [&]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
            unsaved.clear();
            auto view = co_await store->view()->read();
            for (const auto& [id, open] : view->root.projects) {
                using Status = quorel_store::ProjectStorageStatus;
                if (open.storage_status == Status::Dirty || open.storage_status == Status::Saving ||
                    open.storage_status == Status::Error) {
                    unsaved.emplace_back(id, open.name);
                }
            }
            co_return unsaved.empty();
        });
    for (const auto& [id, name] : unsaved) {
        quorel_log::error(kRuntimeTarget, "Exiting with unsaved changes in project {} ({})", id, name);
        if (args.unsaved_at_exit) {
            args.unsaved_at_exit->store(true);
        }
    }
}

// The four actors that take part in the stop phase, in their order.
std::vector<StopTask> stop_tasks(SourceActors& sources, ProjectActors& project_actors,
                                 command::CommandActorHandle command_actor) {
    std::vector<StopTask> stops;
    stops.push_back({kWindowStopFailed, [window = std::move(sources.window)]() -> boost::asio::awaitable<void> {
                         return shutdown_actor(window.stop_token(), window.stopped_token());
                     }});
    stops.push_back(
        {kCommandStopFailed, [command_actor = std::move(command_actor)]() { return command_actor.shutdown(); }});
    stops.push_back({kLocalCaptureStopFailed, [local_capture = std::move(sources.local_capture)]() {
                         return shutdown_actor(local_capture.stop_token(), local_capture.stopped_token());
                     }});
    stops.push_back({kPlayerStopFailed, [player = std::move(sources.player)]() {
                         return shutdown_actor(player.stop_token(), player.stopped_token());
                     }});
    // Within the time the process gives its runtime to stop.
    stops.push_back({kExportStopFailed, [exports = std::move(project_actors.exports)]() {
                         return exports->end_running(kEndExportsLimit);
                     }});
    return stops;
}

}  // namespace

boost::asio::awaitable<std::expected<void, RuntimeError>> run(const quorel_async::Runtime& runtime, RuntimeArgs args) {
    const quorel_async::Executor executor = runtime.executor();
    const actors::CommandSender& commands = args.command_sender;
    const auto& store = args.store;

    if (auto folder = util::directory::ipc_dir(); !folder) {
        co_return std::unexpected(RuntimeError{folder.error().to_string(), {}});
    } else {
        remove_former_screen_paths(*folder);
    }
    auto created_ipc = co_await ipc::IpcManager::create();
    if (!created_ipc) {
        co_return std::unexpected(caused("unable to create IPC manager", std::move(created_ipc.error())));
    }
    ipc::IpcManager ipc = std::move(*created_ipc);
    quorel_shared_pool::ConsumerPool pool;

    auto spawned_sources = spawn_source_actors(runtime, args, ipc, pool);
    if (!spawned_sources) {
        co_return std::unexpected(std::move(spawned_sources.error()));
    }
    SourceActors& sources = *spawned_sources;
    auto spawned_project_actors = co_await spawn_project_actors(executor, args, ipc, sources);
    if (!spawned_project_actors) {
        co_return std::unexpected(std::move(spawned_project_actors.error()));
    }
    ProjectActors& project_actors = *spawned_project_actors;

    if (Started step = construct(args.hooks, "command", "unable to initialize command actor"); !step) {
        co_return std::unexpected(std::move(step.error()));
    }
    command::EffectHandlerDeps deps{
        executor,
        commands,
        store,
        sources.project,
        actors::media::ProjectHandlerDeps{project_actors.media},
        project_actors.exports,
        project_actors.permission,
        sources.player,
        sources.playback,
        sources.recording,
        sources.local_capture,
        sources.source_preview,
        sources.window,
        project_actors.menu,
        project_actors.transcription,
        project_actors.deep_link,
        project_actors.account,
        project_actors.update,
        {},
    };
    auto command_actor = command::spawn(
        executor, {store, std::move(args.command_receiver), std::move(deps), args.hooks.command_observer, {}});

    if (auto created = co_await create_main_window(sources.window); !created) {
        // An exit asked for during start-up (a signal, the headless input)
        // ends the event loop before the main window exists: the program is
        // shutting down, which is no failure to start.
        if (!args.window_manager.proxy().queue()->is_closed()) {
            co_return std::unexpected(std::move(created.error()));
        }
        quorel_log::info(kRuntimeTarget, "Event loop ended before the main window was created");
    }

    if (auto sent = co_await send_start_commands(args); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    // The recorder flag reaches the runtime and opens nothing.
    if (args.preview_first_take) {
        quorel_async::spawn(executor, preview_first_take(store, commands));
    }
    quorel_async::spawn(executor, preload_whisper_model(project_actors.modules));

    co_await args.shutdown.cancelled();
    if (!sources.project.unsaved_accepted()) {
        co_await report_unsaved_projects(args);
    }
    co_return co_await stop_actors(executor, stop_tasks(sources, project_actors, std::move(command_actor)));
}

void start(quorel_async::Runtime& runtime, RuntimeArgs args) {
    auto ran = runtime.block_on(run(runtime, std::move(args)));
    if (!ran) {
        quorel_panic::panic("unable to initialize runtime: {}", ran.error().to_string());
    }
}

}  // namespace quorel::process::main::runtime
