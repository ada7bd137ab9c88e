/*
 * Serves the main process's task requests inside a worker process: it runs the registered task for
 * a request, streams its updates back and reports its result. handler is the loop that talks to
 * the main process, and it selects over termination, results, updates and incoming messages.
 * start_request spawns the task body and run_task, which waits for the body and passes its outcome
 * to the loop through the results channel. TaskWorkerState, behind an async mutex, holds the
 * channel senders and the slot through which a cancel reaches the running task's token.
 */
#include "quorel/process/task_worker/task_worker.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quorel_async/mutex.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_service_records.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_task/worker_messages.hpp"
#include "quorel/service/types.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::process::task_worker {

namespace {

constexpr std::string_view kTaskWorkerTarget = "quorel::service::services::task_worker";
// One finished result fits in the queue; a second run_task waits in send until handler has taken
// the first.
constexpr std::size_t kResultCapacity = 1;
constexpr std::size_t kUpdateCapacity = 16;
// How long a worker that is told to end waits for its cancelled task: below
// the main process's wait before it kills a worker that does not end.
constexpr std::chrono::milliseconds kEndTaskLimit{2500};

using quorel_task::TaskWorkerMainMessage;
using quorel_task::TaskWorkerServiceMessage;
using ResultItem = std::pair<quorel_task::TaskId, quorel_task::RunResult>;
using WorkerContext = quorel::service::types::ServiceContext<TaskWorkerMainMessage, TaskWorkerServiceMessage>;

// Keeping a sender of each channel here means that neither channel closes while handler runs, so
// its receives yield items rather than an end.
struct TaskWorkerState {
    quorel_async::mpsc::Sender<ResultItem> results;
    quorel_async::mpsc::Sender<UpdateItem> updates;
    CurrentTaskSlot current_task;
};

using SharedState = std::shared_ptr<quorel_async::Mutex<TaskWorkerState>>;

// Takes context and request by value so that the coroutine frame keeps them alive while the task
// runs. The task pointer is not owned and must outlive the body.
boost::asio::awaitable<quorel_task::RunResult> run_task_body(const quorel::tasks::RegisteredTask* task,
                                                             std::shared_ptr<quorel_task::TaskContext> context,
                                                             quorel_task::SharedRequest request) {
    co_return co_await task->run(std::move(context), std::move(request));
}

// Waits for the body, hands its outcome to the handler, then frees the
// current-task slot; in that order, so a late cancel finds nothing to do.
boost::asio::awaitable<void> run_task(quorel_async::JoinHandle<quorel_task::RunResult> body,
                                      quorel_task::SharedRequest request,
                                      quorel_async::mpsc::Sender<ResultItem> results, SharedState state) {
    auto joined = co_await body.join();
    // Crashed stands unless the join delivers a result, so a body that ended by an exception still
    // produces an outcome and the request is answered.
    quorel_task::RunResult outcome = std::unexpected(quorel_task::TaskError{quorel_task::TaskError::Kind::Crashed, {}});
    if (joined) {
        outcome = std::move(*joined);
    } else {
        quorel_log::log(quorel_log::Level::Error, kTaskWorkerTarget, "Task '{}' panicked: {}", request->id,
                        joined.error().message());
    }
    // Items are built before the co_await expressions (g++ 12).
    ResultItem item{request->id, std::move(outcome)};
    auto sent = co_await results.send(std::move(item));
    // A failed send is only logged, so that the slot below is freed in that case too.
    if (!sent) {
        quorel_log::log(quorel_log::Level::Error, kTaskWorkerTarget, "Failed to send task result: {}",
                        sent.error().message());
    }
    auto guard = co_await state->lock();
    guard->current_task.finish(request->id);
}

// Starts the request's body and its supervisor; nobody waits for them.
boost::asio::awaitable<std::expected<void, std::string>> start_request(quorel_task::TaskRequest received,
                                                                       const SharedState& state) {
    quorel_task::SharedRequest request = std::make_shared<const quorel_task::TaskRequest>(std::move(received));
    quorel_log::log(quorel_log::Level::Info, kTaskWorkerTarget, "Received task request: {}",
                    quorel_task::display_text(*request));
    // The kind is looked up before the slot is touched. An unknown kind returns an error, which
    // handler's CO_TRY passes on and so ends the worker.
    const auto* task = quorel::tasks::find_task(request->kind);
    if (task == nullptr) {
        co_return std::unexpected("Failed to find task for kind: " + request->kind);
    }
    quorel_async::CancellationToken token;
    std::optional<quorel_async::mpsc::Sender<ResultItem>> results;
    std::optional<quorel_async::mpsc::Sender<UpdateItem>> updates;
    {
        auto guard = co_await state->lock();
        // The token goes into the slot before the body is spawned, so a cancel that follows at
        // once already finds the task. The senders are copied out under the same lock and used
        // after its release.
        guard->current_task.start(request->id, token);
        results.emplace(guard->results);
        updates.emplace(guard->updates);
    }
    auto context = std::make_shared<TaskWorkerContext>(token, std::move(*updates), request->id);
    auto executor = co_await boost::asio::this_coro::executor;
    auto body = quorel_async::spawn(executor, run_task_body(task, std::move(context), request));
    quorel_async::spawn(executor, run_task(std::move(body), std::move(request), std::move(*results), state));
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<void> cancel_request(quorel_task::TaskId id, const SharedState& state) {
    auto guard = co_await state->lock();
    // An id that is not in the slot, such as that of a task that has just finished, is only
    // logged.
    if (!guard->current_task.cancel(id)) {
        quorel_log::log(quorel_log::Level::Warn, kTaskWorkerTarget, "Received task cancellation for unknown request ID: {}",
                        id);
    }
}

// A worker told to end, or whose main process is gone, ends its running task
// first: a cancelled export removes what it staged rather than leave it to
// the end of the process.
boost::asio::awaitable<void> end_running_task(const SharedState& state,
                                              quorel_async::mpsc::Receiver<ResultItem>& results) {
    {
        auto guard = co_await state->lock();
        if (!guard->current_task.cancel_current()) {
            co_return;
        }
    }
    quorel_log::log(quorel_log::Level::Info, kTaskWorkerTarget, "Cancelling the running task before the worker ends");
    // Index 0 is the task's result, which is taken and dropped here; index 1 is the 2500 ms limit.
    // The lock was released above, so run_task can free the slot meanwhile.
    auto ended = co_await quorel_async::select(results.recv_op(), quorel_async::sleep_op(kEndTaskLimit));
    if (ended.index() == 1) {
        quorel_log::log(quorel_log::Level::Warn, kTaskWorkerTarget, "The running task did not end in {} ms",
                        kEndTaskLimit.count());
    }
}

boost::asio::awaitable<std::expected<void, std::string>> send_update(const WorkerContext& context, UpdateItem item) {
    TaskWorkerServiceMessage message{TaskWorkerServiceMessage::Update{item.first, std::move(item.second)}};
    co_return co_await context.send(std::move(message));
}

// Returns success when told to terminate or when the main channel closes, and an error when a send
// or start_request fails.
boost::asio::awaitable<std::expected<void, std::string>> handler(quorel_store::TaskWorkerArgs, WorkerContext context) {
    const auto termination = context.termination();
    auto [result_sender, result_receiver] = quorel_async::mpsc::channel<ResultItem>(kResultCapacity);
    auto [update_sender, update_receiver] = quorel_async::mpsc::channel<UpdateItem>(kUpdateCapacity);
    auto state = std::make_shared<quorel_async::Mutex<TaskWorkerState>>(
        TaskWorkerState{std::move(result_sender), std::move(update_sender), {}});
    for (;;) {
        // No event takes precedence: `select` looks at them from a random
        // first one on every pass.
        auto event = co_await quorel_async::select(termination.cancelled_op(), result_receiver.recv_op(),
                                                   update_receiver.recv_op(), context.recv_op());
        // The index follows the argument order of select: 0 termination, 1 result, 2 update, 3
        // message from the main process.
        switch (event.index()) {
            case 0:
                quorel_log::log(quorel_log::Level::Debug, kTaskWorkerTarget,
                                "Task worker service received shutdown request, terminating");
                co_await end_running_task(state, result_receiver);
                co_return std::expected<void, std::string>();
            case 1: {
                // The state keeps a sender, so the channel stays open.
                auto item = std::get<1>(std::move(event));
                // The body has returned, so every update it sent is queued:
                // they go out first, or a result picked ahead of them would
                // overtake them.
                for (auto pending = update_receiver.try_recv(); pending; pending = update_receiver.try_recv()) {
                    CO_TRY(co_await send_update(context, std::move(*pending)));
                }
                // The message is built with an empty outcome and filled in place through the
                // reference below, with either the task's value or its TaskError.
                TaskWorkerServiceMessage message{
                    TaskWorkerServiceMessage::Result{item->first, quorel_task::TaskOutcome{}}};
                auto& result = std::get<TaskWorkerServiceMessage::Result>(message.value).result;
                if (item->second) {
                    result.value = std::move(*item->second);
                } else {
                    result.value = std::move(item->second.error());
                }
                CO_TRY(co_await context.send(std::move(message)));
                break;
            }
            case 2: {
                // value() relies on the update sender held in state, which keeps this receive from
                // ending empty.
                CO_TRY(co_await send_update(context, std::get<2>(std::move(event)).value()));
                break;
            }
            default: {
                auto message = std::get<3>(std::move(event));
                // An empty receive means that the main process's channel is closed, which ends the
                // worker the same way as a termination.
                if (!message) {
                    quorel_log::log(quorel_log::Level::Debug, kTaskWorkerTarget,
                                    "Task worker service received main channel close, terminating");
                    co_await end_running_task(state, result_receiver);
                    co_return std::expected<void, std::string>();
                }
                if (auto* request = std::get_if<quorel_task::TaskRequest>(&message->value)) {
                    CO_TRY(co_await start_request(std::move(*request), state));
                } else {
                    // CancelTask is the only other alternative expected here; std::get throws on a
                    // different one.
                    const auto id = std::get<TaskWorkerMainMessage::CancelTask>(message->value).request_id;
                    co_await cancel_request(id, state);
                }
                break;
            }
        }
    }
}

}  // namespace

// Replaces an entry that is already there, so the slot knows one task at a time.
void CurrentTaskSlot::start(quorel_task::TaskId id, quorel_async::CancellationToken token) {
    current_.emplace(id, std::move(token));
}

// The id check keeps a late finish of an earlier task from clearing the entry of a newer one.
void CurrentTaskSlot::finish(quorel_task::TaskId id) {
    if (holds(id)) {
        current_.reset();
    }
}

// True means that a cancel was requested, not that the task has ended; the entry stays until
// finish.
bool CurrentTaskSlot::cancel_current() {
    if (!current_) {
        return false;
    }
    current_->second.cancel();
    return true;
}

bool CurrentTaskSlot::cancel(quorel_task::TaskId id) {
    if (!holds(id)) {
        return false;
    }
    current_->second.cancel();
    return true;
}

// Binds the argument and message types to the shared start_handler, which is given handler as the
// body to run.
boost::asio::awaitable<std::expected<void, std::string>> start(std::string name, const ipc::IpcClient& client,
                                                               ipc::IpcClient::Incoming envelopes,
                                                               quorel_json::JsonValue args) {
    return quorel::service::types::start_handler<quorel_store::TaskWorkerArgs, TaskWorkerMainMessage,
                                                 TaskWorkerServiceMessage>(std::move(name), client, std::move(envelopes),
                                                                           std::move(args), handler);
}

}  // namespace quorel::process::task_worker
