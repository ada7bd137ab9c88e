#include "process/main/runtime/actors/command/exit_menu_handlers.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorel/process/main/runtime/actors/dialog.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/commands.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_time/tunable.hpp"
#include "quorel/util/wait.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

constexpr std::string_view kExitTarget = "quorel::process::main::runtime::actors::command";

// How long a quit waits for a running take to end as a stop ends it: the
// capture service's stop waits up to 3 s for its microphones to reach the
// stop and then finishes every file, which takes a second or two on a busy
// machine. Past it the quit goes on and the take is left as a crash leaves
// it, for the next open's recovery.
constexpr std::chrono::seconds kTakeEndWait{15};

HandlerResult sent_or_error(SendResult sent) {
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    return {};
}

// The take a quit finds running: its scope and its clips' medias.
struct RunningTake {
    std::string project_id;
    std::string scene_id;
    std::string take_id;
    std::vector<std::string> medias;
};

std::optional<RunningTake> running_take(const quorel_store::Root& root) {
    const quorel_store::Recorder& recorder = root.recorder;
    const bool running = recorder.status.holds<quorel_store::RecorderStatus::Recording>() ||
                         recorder.status.holds<quorel_store::RecorderStatus::Paused>();
    if (!running || !recorder.active_target || !recorder.active_take) {
        return std::nullopt;
    }
    RunningTake take{recorder.active_target->project_id, recorder.active_target->scene_id, *recorder.active_take, {}};
    if (const quorel_store::Take* found =
            quorel_store_core::find_take(root, take.project_id, take.scene_id, take.take_id)) {
        for (const auto& [id, clip] : found->clips) {
            take.medias.push_back(clip.media);
        }
    }
    return take;
}

// The take has its end time and none of its medias is still recording: the
// stop's updates reached the store.
bool take_ended(const quorel_store::Root& root, const RunningTake& take) {
    const quorel_store::Take* found = quorel_store_core::find_take(root, take.project_id, take.scene_id, take.take_id);
    if (found == nullptr) {
        return true;
    }
    if (!found->ended_at) {
        return false;
    }
    for (const std::string& id : take.medias) {
        const quorel_store::Media* media = quorel_store_core::find_media(root, take.project_id, id);
        if (media != nullptr && media->status.holds<quorel_store::MediaStatus::Recording>()) {
            return false;
        }
    }
    return true;
}

// A take running at a quit ends as the user's stop ends it, before its
// project is saved and closed: the files finished, their lengths and `Ready`
// stored, rather than the medias left `Recording` with no end time.
boost::asio::awaitable<void> end_running_take(const std::shared_ptr<quorel_store_core::StoreManager>& store,
                                              const CommandSender& commands) {
    std::optional<RunningTake> take;
    {
        auto view = co_await store->view()->read();
        take = running_take(view->root);
    }
    if (!take) {
        co_return;
    }
    quorel_log::info(kExitTarget, "Ending take {} before quitting", take->take_id);
    quorel_store::GenericCommand stop;
    stop.kind = quorel_store::CommandKind{quorel_store::CommandKind::RequestRecorderStopRecording{false, false}};
    if (auto sent = co_await commands.send(std::move(stop)); !sent) {
        quorel_log::error(kExitTarget, "Unable to stop take {} before quitting: {}", take->take_id,
                          sent.error().message());
        co_return;
    }
    const auto bound = quorel_time::tunable("exit_take_wait", kTakeEndWait);
    auto ended = co_await util::wait::wait_until(
        bound, [&store, &take]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
            auto view = co_await store->view()->read();
            co_return take_ended(view->root, *take);
        });
    if (!ended) {
        quorel_log::warn(kExitTarget, "Take {} did not end within {} s of the quit; it is recovered at the next open",
                         take->take_id, std::chrono::duration<double>(bound).count());
        co_return;
    }
    quorel_log::info(kExitTarget, "Take {} ended before quitting", take->take_id);
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle_request_exit(project::ProjectActorHandle projects,
                                                          window::WindowActorHandle window,
                                                          std::shared_ptr<quorel_store_core::StoreManager> store,
                                                          CommandSender commands) {
    co_await end_running_take(store, commands);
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
        if (!answer || *answer != dialog::MessageDialogResult::Ok) {
            quorel_log::warn(kExitTarget, "Exit cancelled: projects that could not be saved stay open");
            co_return HandlerResult();
        }
        quorel_log::warn(kExitTarget, "Quitting without saving: {}", closed.error());
        projects.accept_unsaved();
    }
    co_return sent_or_error(co_await window.exit());
}

boost::asio::awaitable<HandlerResult> handle_request_menu_show(std::uint32_t window_id, menu::MenuActorHandle menu) {
    co_return sent_or_error(co_await menu.show_menu(window_id));
}

boost::asio::awaitable<HandlerResult> handle_request_context_menu_show(quorel_store::Menu items,
                                                                       std::uint32_t window_id,
                                                                       menu::MenuActorHandle menu) {
    co_return sent_or_error(co_await menu.show_context_menu(window_id, std::move(items)));
}

bool start_exit_or_menu_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command) {
    using Kind = quorel_store::CommandKind;
    if (command.kind.holds<Kind::RequestExit>()) {
        spawn_effect_handler(deps.executor,
                             handle_request_exit(deps.project, deps.window, deps.store, deps.command_sender));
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
