/*
 * Keeps the store informed of the app's permissions by checking them periodically and on request.
 * One coroutine owns the check loop and the last result, and sends a command only when a result
 * differs from the one before it. The returned handle holds the sending end of the loop's request
 * channel along with the requester callable. A failed check or a failed send ends the loop for
 * good. One spawn overload takes the check and the requester as callables; the other builds both
 * from a task actor.
 */
#include "quorel/process/main/runtime/actors/permission/actor.hpp"

#include <optional>
#include <utility>

#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::process::main::runtime::actors::permission {
namespace {

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::permission";

using CheckTask = tasks::check_permissions::CheckPermissionsTask;
using RequestTask = tasks::request_permissions::RequestPermissionsTask;
using quorel_store::CheckPermissionsTaskResult;

std::string task_error_text(const quorel_task::TaskError& error) {
    return error.text();
}

boost::asio::awaitable<std::expected<CheckPermissionsTaskResult, std::string>> run_check(task::TaskActor tasks) {
    // Running a task takes two steps that fail differently: create_request reports a string, run
    // reports a TaskError. Both are reduced to text so that the Checker has a single error type.
    auto request = co_await tasks.create_request<CheckTask>({}, quorel_task::TaskPriority::Critical);
    if (!request) {
        co_return std::unexpected(std::move(request.error()));
    }
    auto result = co_await tasks.run<CheckTask>(std::move(*request));
    if (!result) {
        co_return std::unexpected(task_error_text(result.error()));
    }
    co_return std::move(*result);
}

boost::asio::awaitable<std::expected<bool, std::string>> run_request(task::TaskActor tasks,
                                                                     quorel_store::RequestPermissionsTaskArgs kind) {
    auto request = co_await tasks.create_request<RequestTask>(kind, quorel_task::TaskPriority::Critical);
    if (!request) {
        co_return std::unexpected(std::move(request.error()));
    }
    auto result = co_await tasks.run<RequestTask>(std::move(*request));
    if (!result) {
        co_return std::unexpected(task_error_text(result.error()));
    }
    // A refusal by the user is a successful result holding false; the error side is left for a
    // task that could not be created or run.
    co_return result->granted;
}

// Runs the check loop. The content of a request is never read: its arrival alone triggers a check.
class PermissionActor {
public:
    PermissionActor(Checker check, CommandSender commands,
                    quorel_async::mpsc::Receiver<PermissionActorRequest> requests, quorel_async::Clock::duration period)
        : check_(std::move(check)), commands_(std::move(commands)), requests_(std::move(requests)), period_(period) {}

    // The error that ended the actor; none when every handle is gone.
    boost::asio::awaitable<std::optional<std::string>> run() {
        // This check runs before anything is awaited from the channel, so a failure at the start
        // skips the loop and is returned at once.
        auto checked = co_await check_once();
        // The first tick is due at once; ticks missed while a check ran come
        // one after another until the schedule has caught up.
        auto next_tick = quorel_async::Clock::now();
        while (checked) {
            auto next = co_await quorel_async::select(requests_.recv_op(), quorel_async::sleep_until_op(next_tick));
            if (next.index() == 0) {
                // An empty receive means that no sender is left, which is the orderly end and
                // carries no error.
                if (!std::get<0>(next)) {
                    co_return std::nullopt;
                }
            } else {
                // Advanced from the planned time, not from the current one, so the schedule does
                // not drift. A request leaves it alone: the check it triggers does not postpone
                // the next periodic one.
                next_tick += period_;
            }
            checked = co_await check_once();
        }
        co_return std::move(checked.error());
    }

private:
    boost::asio::awaitable<std::expected<void, std::string>> check_once() {
        auto result = co_await check_();
        if (!result) {
            co_return std::unexpected(std::move(result.error()));
        }
        // The first result always counts as changed because last_result_ is still empty. Even a
        // result with every permission denied is therefore sent once, which is how the store gets
        // loaded set to true.
        const bool changed = !last_result_ || !(*last_result_ == *result);
        // Stored before the send. That is enough because a failed send ends the actor, so no later
        // check has to repeat it.
        last_result_ = *result;
        if (!changed) {
            co_return std::expected<void, std::string>();
        }
        auto permissions = to_permissions(*result);
        quorel_log::info(kTarget, "Permissions changed: {}", quorel_store::debug_text(permissions));
        quorel_store::GenericCommand command;
        command.kind = quorel_store::CommandKind{quorel_store::CommandKind::AppPermissionsUpdate{permissions}};
        if (auto sent = co_await commands_.send(std::move(command)); !sent) {
            co_return std::unexpected(std::string(sent.error().message()));
        }
        co_return std::expected<void, std::string>();
    }

    Checker check_;
    CommandSender commands_;
    quorel_async::mpsc::Receiver<PermissionActorRequest> requests_;
    quorel_async::Clock::duration period_;
    std::optional<CheckPermissionsTaskResult> last_result_;
};

}  // namespace

quorel_store::Permissions to_permissions(const CheckPermissionsTaskResult& result) {
    quorel_store::Permissions permissions;
    permissions.loaded = true;
    permissions.has_camera_permission = result.camera;
    permissions.has_microphone_permission = result.microphone;
    permissions.has_accessibility_permission = result.accessibility;
    permissions.has_screen_capture_permission = result.screen;
    return permissions;
}

PermissionActorHandle spawn(const quorel_async::Executor& executor, Checker check, Requester requester,
                            CommandSender commands, std::chrono::steady_clock::duration period) {
    auto [sender, receiver] = quorel_async::mpsc::channel<PermissionActorRequest>(kRequestCapacity);
    auto actor = std::make_shared<PermissionActor>(std::move(check), std::move(commands), std::move(receiver), period);
    // The actor is passed as a parameter, not captured: parameters live in the coroutine frame,
    // while captures would be destroyed with the temporary lambda at the end of this statement.
    quorel_async::spawn(executor, [](std::shared_ptr<PermissionActor> owned) -> boost::asio::awaitable<void> {
        auto failed = co_await owned->run();
        // Released first, so that a refresh told of the failure finds the
        // channel closed.
        owned.reset();
        if (failed) {
            quorel_log::error(kTarget, "Failed to initialize permission actor: {}", *failed);
        }
    }(std::move(actor)));
    return PermissionActorHandle(std::move(sender), std::move(requester));
}

PermissionActorHandle spawn(const quorel_async::Executor& executor, const task::TaskActor& tasks,
                            CommandSender commands) {
    // Both callables keep their own copy of the task actor and pass a further copy to each
    // coroutine, so neither depends on the caller's reference staying valid.
    Checker check = [tasks] { return run_check(tasks); };
    Requester requester = [tasks](quorel_store::RequestPermissionsTaskArgs kind) { return run_request(tasks, kind); };
    return spawn(executor, std::move(check), std::move(requester), std::move(commands));
}

}  // namespace quorel::process::main::runtime::actors::permission

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::permission::PermissionActorRequest);
