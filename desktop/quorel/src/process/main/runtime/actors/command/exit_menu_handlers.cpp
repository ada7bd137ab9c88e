/*
 * Carries out the commands that ask to quit, to show a window's menu or to show a context menu.
 * `start_exit_or_menu_handler` picks the coroutine by command kind and spawns it, so the caller
 * doesn't wait for a project save or an open dialog. Each handler works through the actor handles
 * it was given and turns the outcome of its last send into a `HandlerResult`.
 */
#include "process/main/runtime/actors/command/exit_menu_handlers.hpp"

#include <utility>

#include "process/main/runtime/actors/dialog.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/commands.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

constexpr std::string_view kExitTarget = "quorel::process::main::runtime::actors::command";

HandlerResult sent_or_error(SendResult sent) {
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    return {};
}

}  // namespace

// Projects are closed before the window actor is told to exit, so a failed save can still stop the
// quit.
boost::asio::awaitable<HandlerResult> handle_request_exit(project::ProjectActorHandle projects,
                                                          window::WindowActorHandle window) {
    auto closed = co_await projects.close_all();
    if (!closed) {
        quorel_log::error(kExitTarget, "Failed to close all projects: {}", closed.error());
        if (!dialog::someone_answers()) {
            // No one could keep the program running to mend the cause: it
            // ends, and the projects left unsaved make its status a failure.
            quorel_log::error(kExitTarget, "Quitting without saving, no one can be asked: {}", closed.error());
            co_return sent_or_error(co_await window.exit());
        }
        // Quitting now loses the changes of the projects that failed: only
        // the user may decide that.
        auto answer = co_await dialog::show_message_dialog(
            "Quit without saving?",
            "Some projects could not be saved: " + closed.error() +
                "\n\nQuit anyway? Their changes since the last save will be lost.",
            true, dialog::MessageLevel::Warning, dialog::MessageButtons::OkCancel);
        // A dialog that fails counts as a refusal, just like Cancel: unsaved work is given up only
        // on an explicit Ok. Cancelling is a normal outcome, so the handler reports success.
        if (!answer || *answer != dialog::MessageDialogResult::Ok) {
            quorel_log::warn(kExitTarget, "Exit cancelled: projects that could not be saved stay open");
            co_return HandlerResult();
        }
        quorel_log::warn(kExitTarget, "Quitting without saving: {}", closed.error());
        // Records the user's consent before the exit is sent. The unattended branch above leaves
        // this call out, which is what keeps its status a failure.
        projects.accept_unsaved();
    }
    co_return sent_or_error(co_await window.exit());
}

boost::asio::awaitable<HandlerResult> handle_request_menu_show(std::uint32_t window_id, menu::MenuActorHandle menu) {
    co_return sent_or_error(co_await menu.show_menu(window_id));
}

// `items` is held by value because the coroutine runs on after the command it came from may be
// gone.
boost::asio::awaitable<HandlerResult> handle_request_context_menu_show(quorel_store::Menu items,
                                                                       std::uint32_t window_id,
                                                                       menu::MenuActorHandle menu) {
    co_return sent_or_error(co_await menu.show_context_menu(window_id, std::move(items)));
}

// True means a handler was started, not that it has finished or succeeded. False means the command
// is of another kind and nothing was done, so the caller can offer it elsewhere.
bool start_exit_or_menu_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command) {
    using Kind = quorel_store::CommandKind;
    if (command.kind.holds<Kind::RequestExit>()) {
        spawn_effect_handler(deps.executor, handle_request_exit(deps.project, deps.window));
    } else if (command.kind.holds<Kind::RequestMenuShow>()) {
        // The dispatch refuses the command without a source window.
        spawn_effect_handler(deps.executor, handle_request_menu_show(*command.source_window, deps.menu));
    } else if (const auto* context = command.kind.get_if<Kind::RequestContextMenuShow>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_context_menu_show(context->menu, *command.source_window, deps.menu));
    } else {
        return false;
    }
    return true;
}

}  // namespace quorel::process::main::runtime::actors::command
