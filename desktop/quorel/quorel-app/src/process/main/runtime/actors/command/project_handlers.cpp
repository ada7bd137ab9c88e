/*
 * Runs the project requests of the main process: start_project_handler matches a command by its
 * kind and spawns a coroutine for it, which works with the project actor and ends in a
 * HandlerResult. Create, open and duplicate all finish in prepare_project, which waits for the
 * store to show the project, asks for a source refresh, records the project as recent and resolves
 * its medias. Store changes are requested by sending commands, so code that depends on a change
 * polls a store view with a time limit. Close and delete skip that preparation, and the tool
 * update goes to whichever project is on screen.
 */
#include "quorel/process/main/runtime/actors/command/project_handlers.hpp"

#include <chrono>
#include <utility>

#include "quorel/process/main/runtime/actors/dialog.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel/util/wait.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

namespace fs = std::filesystem;
using quorel_store::CommandKind;
using quorel_store::GenericCommand;

constexpr std::string_view kProjectHandlerTarget = "quorel::process::main::runtime::actors::command";
// How long a handler waits for the store to show the project it needs.
constexpr std::chrono::seconds kProjectWait{3};

// Passing std::nullopt leaves the command without a scope, as is done for the source refresh and
// the recent projects entry.
GenericCommand plain_command(CommandKind kind, std::optional<quorel_store::Scope> scope) {
    GenericCommand command;
    command.kind = std::move(kind);
    command.scope = std::move(scope);
    return command;
}

// The result is an optional so that it fits plain_command directly; it always holds a scope.
std::optional<quorel_store::Scope> scope_of_project(const std::string& project_id) {
    return quorel_store::Scope{quorel_store::ProjectScope{project_id}};
}

// Structured starts on the script tool and every other intent on the record tool, so an intent
// added later falls to Record unless it gets a case here.
quorel_store::ActiveProjectTool first_tool(const quorel_store::NewProjectIntent& intent) {
    return intent == quorel_store::NewProjectIntent::Structured ? quorel_store::ActiveProjectTool::Script
                                                                 : quorel_store::ActiveProjectTool::Record;
}

// Seconds since the Unix epoch with their fraction.
std::expected<double, std::string> seconds_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative duration, which is reported as an error rather than
    // stored as an opening time.
    if (since.count() < 0) {
        return std::unexpected(std::string("System time is before the Unix epoch"));
    }
    // Whole seconds and the remainder are converted apart and then added: 12.5 s after the epoch
    // gives whole = 12 and nanos = 500000000, so the result is 12 + 0.5 = 12.5. The cast
    // truncates, and with negative input ruled out above the remainder stays below one second.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Shared tail of open and duplicate: an error from the actor becomes the handler's error before
// anything is sent, otherwise the metadata moves on to prepare_project. Create checks its own
// result because it may have to send a command in between.
boost::asio::awaitable<HandlerResult> prepare_answer(media::ProjectHandlerDeps media, StoreHandle store,
                                                     CommandSender commands,
                                                     std::expected<project::ProjectMetadata, std::string> answer) {
    if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
    }
    co_return co_await prepare_project(std::move(media), std::move(store), std::move(commands), std::move(*answer));
}

}  // namespace

// Turns the sender's error into the string error that handlers report. The sender is taken by
// reference, so the caller must keep its CommandSender alive until this finishes, which the
// handlers do by awaiting the call on the spot. Success says that the command was sent, not that
// the store already shows its effect.
boost::asio::awaitable<HandlerResult> send_command(const CommandSender& commands, GenericCommand command) {
    auto sent = co_await commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return HandlerResult();
}

// Brings a project that the actor has just returned into use. The steps run in order and the first
// failure ends the chain, so a project that does not appear in the store is neither listed as
// recent nor has its medias resolved.
boost::asio::awaitable<HandlerResult> prepare_project(media::ProjectHandlerDeps media, StoreHandle store,
                                                      CommandSender commands, project::ProjectMetadata project) {
    quorel_log::info(kProjectHandlerTarget, "Preparing project: \"{}\"", project.id);
    quorel_log::info(kProjectHandlerTarget, "Waiting for project to be registered by the store...");
    // The lambda refers to parameters held in this coroutine's frame, which stay valid because the
    // wait is awaited below. Each call reads a new view and drops it on return, so no view is held
    // between two checks.
    quorel::util::wait::Check shown = [&store, &project]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
        auto view = co_await store->view()->read();
        co_return view->root.projects.contains(project.id);
    };
    // True from the check ends the wait; running out of the 3 seconds of kProjectWait, or an error
    // from the check, ends the preparation.
    auto registered = co_await quorel::util::wait::wait_until(kProjectWait, std::move(shown));
    if (!registered) {
        co_return std::unexpected(std::move(registered.error()));
    }
    quorel_log::info(kProjectHandlerTarget, "Project registered by the store");
    GenericCommand refresh = plain_command(CommandKind{CommandKind::RequestSourcesRefreshAutoBindings{}}, std::nullopt);
    CO_TRY(co_await send_command(commands, std::move(refresh)));
    auto now = seconds_since_epoch();
    if (!now) {
        co_return std::unexpected(std::move(now.error()));
    }
    // The fields are copied, not moved, because project is still needed whole by resolve_medias at
    // the end.
    quorel_store::RecentProject recent;
    recent.id = project.id;
    recent.name = project.name;
    // The store keeps the path as text. A native path with parts that have no valid UTF-8 form is
    // not preserved exactly, so this string can differ from project.path.
    recent.path = quorel_sys::to_utf8_lossy(project.path.native());
    recent.last_opened_at = *now;
    GenericCommand insert =
        plain_command(CommandKind{CommandKind::AppActivityRecentProjectsInsert{std::move(recent)}}, std::nullopt);
    CO_TRY(co_await send_command(commands, std::move(insert)));
    // Has to come last, since it takes the metadata over; its result becomes the result of the
    // whole preparation.
    co_return co_await media.media.resolve_medias(std::move(project));
}

// Creates the project, with a template if one is named, and picks its first tool when the request
// carries an intent. Without an intent no tool command is sent.
boost::asio::awaitable<HandlerResult> handle_request_project_create(CommandSender commands,
                                                                    media::ProjectHandlerDeps media, StoreHandle store,
                                                                    project::ProjectActorHandle projects,
                                                                    std::optional<std::string> template_name,
                                                                    std::optional<quorel_store::NewProjectIntent> intent) {
    auto created = co_await projects.create(std::move(template_name));
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    if (intent) {
        // Uses created->id, so it must be built before the metadata is moved into prepare_project.
        // The scope names the new project, which makes the selection independent of what is on
        // screen.
        GenericCommand select = plain_command(CommandKind{CommandKind::SelectActiveProjectTool{first_tool(*intent)}},
                                              scope_of_project(created->id));
        CO_TRY(co_await send_command(commands, std::move(select)));
    }
    co_return co_await prepare_project(std::move(media), std::move(store), std::move(commands), std::move(*created));
}

boost::asio::awaitable<HandlerResult> handle_request_project_open(CommandSender commands,
                                                                  media::ProjectHandlerDeps media, StoreHandle store,
                                                                  project::ProjectActorHandle projects,
                                                                  std::string project_path,
                                                                  std::optional<std::string> template_name,
                                                                  bool create_if_not_exist) {
    // A template has a use only when the project may be created, so the actor does not get one
    // together with create_if_not_exist = false.
    if (!create_if_not_exist) {
        template_name.reset();
    }
    fs::path path(std::move(project_path));
    auto opened = co_await projects.open(std::move(path), std::move(template_name), create_if_not_exist);
    co_return co_await prepare_answer(std::move(media), std::move(store), std::move(commands), std::move(opened));
}

// The id and the path are both optional and are passed on as given, so the choice between them is
// left to the project actor.
boost::asio::awaitable<HandlerResult> handle_request_project_duplicate(CommandSender commands,
                                                                       media::ProjectHandlerDeps media,
                                                                       StoreHandle store,
                                                                       project::ProjectActorHandle projects,
                                                                       std::optional<std::string> project_path,
                                                                       std::optional<std::string> project_id) {
    std::optional<fs::path> path;
    if (project_path) {
        path.emplace(std::move(*project_path));
    }
    auto copied = co_await projects.duplicate(std::move(project_id), std::move(path));
    co_return co_await prepare_answer(std::move(media), std::move(store), std::move(commands), std::move(copied));
}

// A failed close is logged and the handler still reports success, so the caller cannot tell the
// two outcomes apart from the HandlerResult.
boost::asio::awaitable<HandlerResult> handle_request_project_close(CommandSender commands,
                                                                   project::ProjectActorHandle projects,
                                                                   std::string project_id) {
    (void)commands;
    auto closed = co_await projects.close(std::move(project_id));
    if (!closed) {
        // The error already begins with "Failed to close project: ".
        quorel_log::error(kProjectHandlerTarget, "{}", closed.error());
    }
    co_return HandlerResult();
}

// Checks the path, asks the user, then deletes. Cancelling counts as success with nothing deleted,
// while a failure of the dialog itself is reported as an error and deletes nothing either.
boost::asio::awaitable<HandlerResult> handle_request_project_delete(CommandSender commands,
                                                                    project::ProjectActorHandle projects,
                                                                    StoreHandle store,
                                                                    std::optional<std::string> project_id,
                                                                    std::optional<std::string> project_path) {
    (void)commands;
    (void)store;
    std::optional<fs::path> path;
    if (project_path) {
        path.emplace(std::move(*project_path));
        // Deleting removes a whole folder: anything that is not plainly one
        // of our bundles is refused before the user is asked.
        if (!project::is_project_bundle(*path)) {
            co_return std::unexpected("unable to delete project, not a project bundle: " + path->string());
        }
    }
    std::string title = "Delete project?";
    std::string message = "Are you REALLY sure you want to delete this project? THE ACTION IS IRREVERSIBLE.";
    auto answer = co_await dialog::show_message_dialog(std::move(title), std::move(message), true,
                                                       dialog::MessageLevel::Warning,
                                                       dialog::MessageButtons::OkCancel);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error().message));
    }
    // Testing for Ok, not for Cancel, means that any other answer keeps the project.
    if (*answer != dialog::MessageDialogResult::Ok) {
        co_return HandlerResult();
    }
    co_return co_await projects.delete_project(std::move(project_id), std::move(path));
}

// The request can arrive before the project screen is shown, so the handler waits up to
// kProjectWait for one and then scopes the selection to that project.
boost::asio::awaitable<HandlerResult> handle_request_project_active_tool_update(CommandSender commands,
                                                                                StoreViewLock view,
                                                                                quorel_store::ActiveProjectTool tool) {
    // An empty optional means that no project is on screen yet and lets the wait go on; an id ends
    // it. The id is copied out because the state it is read from goes away when the lambda
    // returns.
    auto project_on_screen =
        [&view]() -> boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
        auto state = co_await view->read();
        std::optional<std::string> id;
        if (const auto* screen = state->root.app.active_screen.get_if<quorel_store::ActiveScreen::Project>()) {
            id = screen->id;
        }
        co_return id;
    };
    auto on_screen = co_await quorel::util::wait::wait_for_condition<std::string>(kProjectWait, project_on_screen);
    if (!on_screen) {
        co_return std::unexpected(std::move(on_screen.error()));
    }
    GenericCommand select =
        plain_command(CommandKind{CommandKind::SelectActiveProjectTool{tool}}, scope_of_project(*on_screen));
    co_return co_await send_command(commands, std::move(select));
}

// True means that the kind was one of the project requests and a handler was spawned, not that the
// handler has finished or succeeded; false means that nothing was started. The handlers take their
// parameters by value, so each coroutine has its own copies of the strings and flags in the
// command.
bool start_project_handler(const EffectHandlerDeps& deps, const GenericCommand& command) {
    const CommandKind& kind = command.kind;
    if (const auto* create = kind.get_if<CommandKind::RequestProjectCreate>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_project_create(deps.command_sender, deps.media, deps.store, deps.project,
                                                           create->template_, create->intent));
    } else if (const auto* open = kind.get_if<CommandKind::RequestProjectOpen>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_project_open(deps.command_sender, deps.media, deps.store, deps.project,
                                                         open->project_path, open->template_,
                                                         open->create_if_not_exist));
    } else if (const auto* duplicate = kind.get_if<CommandKind::RequestProjectDuplicate>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_project_duplicate(deps.command_sender, deps.media, deps.store,
                                                              deps.project, duplicate->project_path,
                                                              duplicate->project_id));
    } else if (kind.holds<CommandKind::RequestProjectClose>()) {
        // The project to close comes from the scope of the command, whereas the other kinds carry
        // their arguments in the payload.
        spawn_effect_handler(deps.executor, handle_request_project_close(deps.command_sender, deps.project,
                                                                         *command.scope->project_id()));
    } else if (const auto* remove = kind.get_if<CommandKind::RequestProjectDelete>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_project_delete(deps.command_sender, deps.project, deps.store,
                                                           remove->project_id, remove->project_path));
    } else if (const auto* tool = kind.get_if<CommandKind::RequestProjectActiveToolUpdate>()) {
        spawn_effect_handler(deps.executor, handle_request_project_active_tool_update(
                                                deps.command_sender, deps.store->view(), tool->tool));
    } else {
        return false;
    }
    return true;
}

}  // namespace quorel::process::main::runtime::actors::command
