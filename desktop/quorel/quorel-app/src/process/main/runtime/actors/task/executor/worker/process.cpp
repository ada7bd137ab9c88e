/*
 * Runs tasks in a child process. spawn_process_worker starts the child, takes its message receiver
 * and returns a worker whose execute sends a request and waits for the answer. A separately
 * spawned message_loop reads what the child sends, and the two sides meet in WorkerShared: execute
 * files a oneshot sender under the request id, and the loop takes it out and answers it. Updates
 * bypass that map and go to the updates channel. When the child's channel closes or a message
 * cannot be handled, the loop marks the shared state as ended and answers whoever still waits with
 * Crashed.
 */
#include "quorel/process/main/runtime/actors/task/executor/worker/process.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "quorel_async/mutex.hpp"
#include "quorel_async/oneshot.hpp"
#include "quorel_async/select.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_service_records.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store/service_messages.hpp"
#include "quorel_task/worker_messages.hpp"
#include "quorel/tasks/worker_kind.hpp"

namespace quorel::process::main::runtime::actors::task::executor::worker::process {

namespace {

constexpr std::string_view kProcessWorkerTarget =
    "quorel::process::main::runtime::actors::task::executor::worker::process";

using quorel_task::RunResult;
using quorel_task::TaskError;
using quorel_task::TaskId;
using Pending = std::map<TaskId, quorel_async::oneshot::Sender<RunResult>>;

// What the worker and its message loop share.
struct WorkerShared {
    // Maps a request id to the sender its execute call waits on. Both the arrival of a result and
    // the final drain take entries out under this lock, so an entry is answered by one of them at
    // most.
    quorel_async::Mutex<Pending> pending;
    // Set, under the `pending` lock, once the message loop has ended: nothing
    // reads the child's answers any more.
    bool ended = false;
    // Repeats `ended` for the plain function has_ended, which cannot co_await the `pending` lock.
    // It is set a little later than `ended`, so it may still read false while new requests are
    // already turned away.
    std::atomic<bool> has_ended = false;
};

TaskError crashed_error() { return TaskError{TaskError::Kind::Crashed, {}}; }
TaskError other_error(std::string message) { return TaskError{TaskError::Kind::Other, std::move(message)}; }

// Builds an object with the single key TaskRequest straight from the shared request, so no message
// value has to own a copy of it. The one failure check after end_object covers the writer calls
// before it.
std::expected<quorel_json::JsonValue, std::string> request_tree(const quorel_task::TaskRequest& request) {
    quorel_json::TreeWriter writer;
    writer.begin_object(1);
    writer.key("TaskRequest");
    write_json(writer, request);
    writer.end_object();
    if (writer.failure()) {
        return std::unexpected(*writer.failure());
    }
    return writer.take();
}

// Answers every entry with `Crashed`. An entry whose caller has gone (an
// abandoned or unsendable request) is passed over, so the caller still
// waiting gets its answer.
void answer_crashed(Pending entries) {
    for (auto& [id, sender] : entries) {
        if (!std::move(sender).send(std::unexpected(crashed_error()))) {
            quorel_log::log(quorel_log::Level::Debug, kProcessWorkerTarget,
                            "Crashed task has no waiter any more: {}", id);
        }
    }
}

// Ends the loop's share of the worker: later requests learn it at once
// instead of waiting for answers nobody reads.
boost::asio::awaitable<void> mark_ended(const std::shared_ptr<WorkerShared>& shared, bool answer_rest) {
    // Filled under the lock and answered after its release, so no answer is sent while the lock is
    // held.
    Pending rest;
    {
        auto pending = co_await shared->pending.lock();
        // The flag and the drain belong in one locked section. An execute call either filed its
        // sender earlier and is drained here, or sees `ended` and files nothing. Were the flag set
        // outside the lock, an entry could slip in after the drain and its caller would wait for
        // an answer that never comes.
        shared->ended = true;
        if (answer_rest) {
            rest = std::move(*pending);
            // A moved-from map is valid but not guaranteed to be empty, so it is emptied
            // explicitly.
            pending->clear();
        }
    }
    // Stored before the answers go out, so a caller that wakes up with Crashed already finds
    // has_ended true. The release pairs with the acquire load there.
    shared->has_ended.store(true, std::memory_order_release);
    answer_crashed(std::move(rest));
}

// One message of the child; an error ends the loop.
boost::asio::awaitable<std::expected<void, std::string>> handle_message(quorel_task::TaskWorkerServiceMessage message,
                                                                        const std::shared_ptr<WorkerShared>& shared,
                                                                        const TaskUpdatesSender& updates) {
    if (auto* result = std::get_if<quorel_task::TaskWorkerServiceMessage::Result>(&message.value)) {
        std::optional<quorel_async::oneshot::Sender<RunResult>> waiter;
        {
            // The sender leaves the map under the lock and is used after it. Erasing the entry
            // also means that a second result for the same id counts as unknown.
            auto pending = co_await shared->pending.lock();
            if (auto found = pending->find(result->request_id); found != pending->end()) {
                waiter.emplace(std::move(found->second));
                pending->erase(found);
            }
        }
        // A result nobody is registered for is only warned about and does not end the loop.
        if (!waiter) {
            quorel_log::log(quorel_log::Level::Warn, kProcessWorkerTarget,
                            "Received task result for unknown request ID: {}", result->request_id);
            co_return std::expected<void, std::string>();
        }
        // Just a starting value: both branches below replace it.
        RunResult outcome = std::unexpected(crashed_error());
        if (auto* value = std::get_if<quorel_task::SharedResult>(&result->result.value)) {
            outcome = std::move(*value);
        } else {
            outcome = std::unexpected(std::get<TaskError>(std::move(result->result.value)));
        }
        // Sending fails when the caller no longer listens. Unlike an unknown id this is returned
        // as an error, so message_loop ends and later execute calls on this worker get Crashed.
        if (!std::move(*waiter).send(std::move(outcome))) {
            co_return std::unexpected("Failed to send task result: " + std::to_string(result->request_id));
        }
        co_return std::expected<void, std::string>();
    }
    // Relies on a message being either a Result or an Update; std::get would throw for a further
    // alternative.
    auto& update = std::get<quorel_task::TaskWorkerServiceMessage::Update>(message.value);
    TaskUpdateItem item{update.request_id, std::move(update.update)};
    auto sent = co_await updates.send(std::move(item));
    // A lost update leaves the task's result untouched, so the loop carries on.
    if (!sent) {
        quorel_log::log(quorel_log::Level::Warn, kProcessWorkerTarget, "Failed to send task update: SendError {{ .. }}");
    }
    co_return std::expected<void, std::string>();
}

// Ends in three ways: the stop token is cancelled, the child's channel closes, or handle_message
// fails. The last two call mark_ended. The token is cancelled by the worker's destructor, and then
// there is no worker left that could be asked for its state.
boost::asio::awaitable<void> message_loop(quorel_async::mpsc::Receiver<quorel_json::JsonValue> incoming,
                                          std::shared_ptr<WorkerShared> shared, quorel_async::CancellationToken stop,
                                          TaskUpdatesSender updates, std::string name) {
    for (;;) {
        auto event = co_await quorel_async::select(stop.cancelled_op(), incoming.recv_op());
        // The index follows the order of the arguments to select: 0 is the stop token, 1 the
        // child's message.
        if (event.index() == 0) {
            co_return;
        }
        auto payload = std::get<1>(std::move(event));
        // No payload means that the channel has closed, which is taken as the end of the child.
        if (!payload) {
            quorel_log::log(quorel_log::Level::Error, kProcessWorkerTarget, "Process task worker crashed, affinity {}",
                            name);
            co_await mark_ended(shared, true);
            co_return;
        }
        auto message = quorel_store::from_json_tree<quorel_task::TaskWorkerServiceMessage>(*payload);
        if (!message) {
            quorel_log::log(quorel_log::Level::Error, kProcessWorkerTarget, "Failed to read task worker message: {}",
                            message.error().to_string());
            continue;
        }
        auto handled = co_await handle_message(std::move(*message), shared, updates);
        if (!handled) {
            quorel_log::log(quorel_log::Level::Error, kProcessWorkerTarget, "Failed to handle task worker message: {}",
                            handled.error());
            // The child lives on, but nothing reads its answers: whoever
            // still waits is told now, and the pool lets the worker go.
            co_await mark_ended(shared, true);
            co_return;
        }
    }
}

class ProcessWorker final : public quorel_task::Worker {
public:
    ProcessWorker(quorel_task::Affinity affinity, quorel::service::handle::ServiceHandle service,
                  std::shared_ptr<WorkerShared> shared, quorel_async::CancellationToken stop)
        : affinity_(std::move(affinity)),
          service_(std::move(service)),
          shared_(std::move(shared)),
          stop_(std::move(stop)),
          last_activity_(std::chrono::steady_clock::now()) {}
    // Ends message_loop. The loop holds its own reference to the shared state, so it can finish
    // after this object is gone.
    ~ProcessWorker() override { stop_.cancel(); }

    std::string name() const override { return worker_name(affinity_); }
    // The whole affinity has to be equal; the kind and id of the request play no part here.
    bool matches(const quorel_task::TaskRequest& request) const override {
        return request.args->affinity() == affinity_;
    }
    // Tries the run lock and lets go of it at once; failing to get it means a run holds it. The
    // answer is a snapshot, since a run may start right afterwards.
    bool is_busy() const override { return !run_lock_.try_lock().has_value(); }
    std::chrono::steady_clock::time_point last_activity() const override {
        std::lock_guard lock(activity_mutex_);
        return last_activity_;
    }
    bool has_ended() const override { return shared_->has_ended.load(std::memory_order_acquire); }

    boost::asio::awaitable<RunResult> execute(quorel_task::SharedRequest request) override {
        // Held until this coroutine ends or is abandoned, so the runs of one worker follow one
        // another.
        auto running = co_await run_lock_.lock();
        // Also when the caller abandons the call.
        struct ActivityStamp {
            const ProcessWorker* worker;
            // Locals are destroyed in reverse order, so the time is stamped while the run lock is
            // still held. Once is_busy turns false, last_activity therefore already shows the end
            // of this run.
            ~ActivityStamp() {
                std::lock_guard lock(worker->activity_mutex_);
                worker->last_activity_ = std::chrono::steady_clock::now();
            }
        } stamp{this};
        auto [sender, receiver] = quorel_async::oneshot::channel<RunResult>();
        bool ended = false;
        {
            // The sender is filed before the request goes out. The other way round, a quick child
            // could answer first, and its result would be dropped as one for an unknown id.
            auto pending = co_await shared_->pending.lock();
            ended = shared_->ended;
            if (!ended) {
                pending->insert_or_assign(request->id, std::move(sender));
            }
        }
        auto tree = request_tree(*request);
        if (!tree) {
            co_return std::unexpected(other_error(std::move(tree.error())));
        }
        auto sent = co_await service_.send(std::move(*tree));
        if (!sent) {
            co_return std::unexpected(other_error(std::move(sent.error())));
        }
        // Checked after the send, so a request that cannot be built or sent reports that error
        // instead of Crashed. It must come before recv: in this case the sender was not filed and
        // still lives in this coroutine, so recv would wait forever.
        if (ended) {
            co_return std::unexpected(crashed_error());
        }
        auto received = co_await receiver.recv();
        if (!received) {
            co_return std::unexpected(other_error("Failed to receive task result: RecvError(())"));
        }
        co_return std::move(*received);
    }

    // Does not take the run lock, because execute holds it for the whole run that is to be
    // cancelled. Success means that the message was sent; the outcome of the run still reaches the
    // caller of execute.
    boost::asio::awaitable<std::expected<void, std::string>> cancel(TaskId id) override {
        quorel_task::TaskWorkerMainMessage message{quorel_task::TaskWorkerMainMessage::CancelTask{id}};
        auto tree = quorel_store::to_message_tree(message);
        if (!tree) {
            co_return std::unexpected(std::move(tree.error()));
        }
        co_return co_await service_.send(std::move(*tree));
    }

private:
    quorel_task::Affinity affinity_;
    quorel::service::handle::ServiceHandle service_;
    std::shared_ptr<WorkerShared> shared_;
    quorel_async::CancellationToken stop_;
    // Mutable because the const is_busy has to try it.
    mutable quorel_async::Mutex<std::monostate> run_lock_;
    // The executor asks for the last activity from its own task while a run
    // on another runtime thread stamps it; `activity_mutex_` guards that
    // time alone.
    mutable std::mutex activity_mutex_;
    mutable std::chrono::steady_clock::time_point last_activity_;
};

}  // namespace

// Serves as the worker's name and as its label in the log. Entries are separated by a comma and a
// space, with none before the first; an empty affinity gives [Process ({})].
std::string worker_name(const quorel_task::Affinity& affinity) {
    std::string out = "[Process ({";
    bool first = true;
    for (const auto& [key, value] : affinity) {
        if (!first) {
            out += ", ";
        }
        first = false;
        quorel_json::debug_string(out, key);
        out += ": ";
        quorel_json::debug_string(out, value);
    }
    out += "})]";
    return out;
}

boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn_process_worker(
    quorel_task::SharedRequest request, const ProcessWorkerContext& context) {
    // The context is only borrowed, while message_loop needs a sender of its own for as long as it
    // runs.
    TaskUpdatesSender updates = context.updates;
    auto affinity = request->args->affinity();
    std::string name = worker_name(affinity);
    quorel_log::log(quorel_log::Level::Info, kProcessWorkerTarget, "Spawning process task worker: {}", name);
    auto args = quorel_store::to_message_tree(quorel_store::TaskWorkerArgs{});
    if (!args) {
        co_return std::unexpected(std::move(args.error()));
    }
    quorel::service::handle::SpawnOptions options;
    options.executable = context.executable;
    // The kind tells the child whether it needs the media module.
    options.environment.emplace_back(quorel::tasks::kWorkerKindVariable, request->kind);
    auto service = co_await quorel::service::handle::ServiceHandle::spawn(context.manager, "task_worker",
                                                                         std::move(*args), {}, std::move(options));
    if (!service) {
        co_return std::unexpected(std::move(service.error()));
    }
    // Taken before the service handle moves into the worker, because message_loop owns the
    // receiver from here on.
    auto incoming = co_await service->take_receiver();
    if (!incoming) {
        co_return std::unexpected(std::move(incoming.error()));
    }
    auto shared = std::make_shared<WorkerShared>();
    quorel_async::CancellationToken stop;
    // The loop gets copies of the shared state and the stop token, and the worker gets the
    // originals below, so neither depends on the other's lifetime. `updates` is moved, since the
    // worker has no use for it.
    quorel_async::spawn(co_await boost::asio::this_coro::executor,
                        message_loop(std::move(*incoming), shared, stop, std::move(updates), name));
    co_return std::make_shared<ProcessWorker>(std::move(affinity), std::move(*service), std::move(shared),
                                              std::move(stop));
}

}  // namespace quorel::process::main::runtime::actors::task::executor::worker::process
