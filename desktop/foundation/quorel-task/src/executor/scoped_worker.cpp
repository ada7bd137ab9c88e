/*
 * Runs requests on a pool of workers owned by one background coroutine. A caller queues its
 * request, sends a notice and waits on a one-shot channel; the scheduler wakes, picks the most
 * urgent request that may start, and spawns one coroutine to run it and one to forward a
 * cancellation. The finished run answers the caller, wakes the scheduler and removes its queue
 * entry. An async mutex guards the shared queue, while the pool needs no lock because only the
 * scheduler touches it.
 */
#include "quorel_task/executor/scoped_worker.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/mutex.hpp"
#include "quorel_async/oneshot.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"

namespace quorel_task {
namespace {

constexpr std::string_view kSchedulerTarget = "quorel_task::executor::scoped_worker";
constexpr std::size_t kNoticeCapacity = 8;
// Both the tick of the scheduler's timers and the idle limit, so a worker idle for 0.9 s at one
// collection stays and goes at the next, at about 1.9 s.
constexpr auto kIdlePeriod = std::chrono::seconds(1);

struct Notice {};

// Stays in the queue while its request runs, not just while it waits, so that cancel and
// update_priority still find it by id; run_dispatch erases it at the end.
struct RequestEntry {
    // Moves to the dispatch once the request runs.
    std::optional<quorel_async::oneshot::Sender<RunResult>> result;
    SharedRequest request;
    quorel_async::CancellationToken cancelled;
    bool dispatched = false;
    // Starts as the request's; `update_priority` only ever raises it.
    TaskPriority priority = TaskPriority::Normal;
};

using WorkerPool = std::vector<std::shared_ptr<Worker>>;

TaskError executor_error(std::string message) { return TaskError{TaskError::Kind::Other, std::move(message)}; }

}  // namespace

struct ScopedWorkerExecutor::State {
    quorel_async::Mutex<std::vector<RequestEntry>> queue;
    std::optional<quorel_async::mpsc::Sender<Notice>> notifier;
    quorel_async::CancellationToken stop;
};

namespace {

using State = ScopedWorkerExecutor::State;

boost::asio::awaitable<void> run_dispatch(std::shared_ptr<Worker> worker, SharedRequest request,
                                          quorel_async::oneshot::Sender<RunResult> result,
                                          quorel_async::mpsc::Sender<Notice> notifier,
                                          quorel_async::CancellationToken done, std::shared_ptr<State> state) {
    auto outcome = co_await worker->execute(request);
    // The caller is answered first, so it waits neither for room in the notice channel nor for the
    // queue. Sending fails when the caller has stopped waiting; the cleanup below still has to
    // run.
    if (!std::move(result).send(std::move(outcome))) {
        quorel_log::log(quorel_log::Level::Error, kSchedulerTarget, "Failed to send result to request: {}",
                        request->kind);
    }
    Notice notice;
    // Lets a waiting request start before the next tick. This entry is still queued, but its
    // dispatched flag keeps it from being started again.
    auto notified = co_await notifier.send(notice);
    if (!notified) {
        quorel_log::log(quorel_log::Level::Error, kSchedulerTarget, "Failed to notify worker: {}", request->kind);
    }
    // Ends watch_dispatch, which would otherwise wait on for a cancellation and keep the worker
    // alive through its shared pointer.
    done.cancel();
    auto queue = co_await state->queue.lock();
    std::erase_if(*queue, [&](const RequestEntry& entry) { return entry.request->id == request->id; });
}

// Passes a cancellation of the entry on to the worker that runs it.
boost::asio::awaitable<void> watch_dispatch(std::shared_ptr<Worker> worker, TaskId id,
                                            quorel_async::CancellationToken done,
                                            quorel_async::CancellationToken cancelled) {
    auto event = co_await quorel_async::select(done.cancelled_op(), cancelled.cancelled_op());
    if (event.index() == 0) {
        co_return;
    }
    // The cancellation is only forwarded here; the caller's answer still comes from run_dispatch
    // once the worker's execute returns.
    auto outcome = co_await worker->cancel(id);
    if (!outcome) {
        quorel_log::log(quorel_log::Level::Warn, kSchedulerTarget, "Failed to cancel task worker: {}",
                        outcome.error());
    }
}

class Scheduler {
public:
    Scheduler(std::shared_ptr<State> state, std::shared_ptr<WorkerSpawner> spawner,
              quorel_async::mpsc::Sender<Notice> notifier, quorel_async::Executor executor)
        : state_(std::move(state)),
          spawner_(std::move(spawner)),
          notifier_(std::move(notifier)),
          executor_(std::move(executor)) {}

    // Dispatches at most one request, holding the queue all along, so no
    // request is queued or cancelled while a worker is being made.
    boost::asio::awaitable<std::expected<void, std::string>> schedule() {
        auto queue = co_await state_->queue.lock();
        // A worker whose process has gone can run nothing: it leaves now
        // rather than after its idle period, so its scope may get a new one.
        std::erase_if(pool_, [](const auto& worker) { return !worker->is_busy() && worker->has_ended(); });

        // These pointers into the queue's vector stay valid only because the lock is held to the
        // end, across the spawn below too: a push or erase could move the entries.
        std::vector<RequestEntry*> waiting;
        for (auto& entry : *queue) {
            if (!entry.dispatched) {
                waiting.push_back(&entry);
            }
        }
        // Smaller ordinals go first and the stable sort keeps arrival order among equals: Normal
        // (2), High (1), Normal (2) become High, the first Normal, the second Normal.
        std::stable_sort(waiting.begin(), waiting.end(), [](const RequestEntry* a, const RequestEntry* b) {
            return static_cast<int>(a->priority) < static_cast<int>(b->priority);
        });

        for (RequestEntry* entry : waiting) {
            const TaskRequest& request = *entry->request;
            // Busy workers count too. With a max_concurrency of 2 and two matching workers both
            // busy, the request is passed over and the next in order gets its chance.
            const auto scope = static_cast<std::size_t>(std::count_if(
                pool_.begin(), pool_.end(), [&](const auto& worker) { return worker->matches(request); }));
            if (!request.poisonous) {
                for (const auto& worker : pool_) {
                    if (!worker->is_busy() && !worker->has_ended() && worker->matches(request)) {
                        co_return dispatch(*entry, worker);
                    }
                }
            }
            if (scope < request.max_concurrency) {
                // A full pool ends the round instead of moving on to less urgent requests; a later
                // notice or tick tries again.
                if (pool_.size() >= ScopedWorkerExecutor::kMaxWorkers) {
                    co_return std::expected<void, std::string>();
                }
                auto spawned = co_await spawner_->spawn(entry->request);
                // The entry is not marked as dispatched yet, so after a failed spawn the request
                // stays queued for a later round while its caller keeps waiting.
                if (!spawned) {
                    co_return std::unexpected(std::move(spawned.error()));
                }
                pool_.push_back(*spawned);
                co_return dispatch(*entry, pool_.back());
            }
        }
        co_return std::expected<void, std::string>();
    }

    void collect() {
        const auto now = std::chrono::steady_clock::now();
        WorkerPool kept;
        for (auto& worker : pool_) {
            // A busy worker stays however old its last activity is; an idle one that has ended
            // goes without waiting out the period.
            if (worker->is_busy() || (!worker->has_ended() && now - worker->last_activity() <= kIdlePeriod)) {
                kept.push_back(std::move(worker));
                continue;
            }
            quorel_log::log(quorel_log::Level::Debug, kSchedulerTarget, "Dropping task worker after inactivity period {}",
                            worker->name());
        }
        pool_ = std::move(kept);
    }

private:
    std::expected<void, std::string> dispatch(RequestEntry& entry, const std::shared_ptr<Worker>& worker) {
        // Set before anything can fail, so a later round cannot start the same request twice.
        entry.dispatched = true;
        if (!entry.result) {
            return std::unexpected(std::string("Failed to take result sender from request entry"));
        }
        auto result = std::move(*entry.result);
        // Moving the value out leaves the optional engaged, so it has to be emptied explicitly.
        entry.result.reset();
        quorel_async::CancellationToken done;
        quorel_async::spawn(executor_, run_dispatch(worker, entry.request, std::move(result), notifier_, done, state_));
        quorel_async::spawn(executor_, watch_dispatch(worker, entry.request->id, done, entry.cancelled));
        return {};
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<WorkerSpawner> spawner_;
    quorel_async::mpsc::Sender<Notice> notifier_;
    quorel_async::Executor executor_;
    WorkerPool pool_;
};

boost::asio::awaitable<void> run_scheduler(std::shared_ptr<State> state, std::shared_ptr<WorkerSpawner> spawner,
                                           quorel_async::mpsc::Sender<Notice> notifier,
                                           quorel_async::mpsc::Receiver<Notice> notices,
                                           quorel_async::Executor executor) {
    const quorel_async::CancellationToken stop = state->stop;
    Scheduler scheduler(std::move(state), std::move(spawner), std::move(notifier), std::move(executor));
    // This tick retries what no notice announces, such as a failed spawn or a round cut short by a
    // full pool.
    quorel_async::Interval scheduling(kIdlePeriod);
    quorel_async::Interval collection(kIdlePeriod);
    for (;;) {
        auto event = co_await quorel_async::select(stop.cancelled_op(), notices.recv_op(), scheduling.tick_op(),
                                                   collection.tick_op());
        if (event.index() == 0) {
            // Closing before draining keeps new notices from coming in behind the drain, and makes
            // a later execute return an error.
            notices.close();
            while (notices.try_recv()) {
            }
            co_return;
        }
        if (event.index() == 3) {
            scheduler.collect();
            continue;
        }
        auto scheduled = co_await scheduler.schedule();
        if (!scheduled) {
            quorel_log::log(quorel_log::Level::Error, kSchedulerTarget, "Failed to handle scoped worker request: {}",
                            scheduled.error());
        }
    }
}

}  // namespace

ScopedWorkerExecutor::ScopedWorkerExecutor(boost::asio::any_io_executor executor,
                                           std::shared_ptr<WorkerSpawner> spawner, KindPredicate accepts_kind)
    : state_(std::make_shared<State>()), accepts_kind_(std::move(accepts_kind)) {
    auto [notifier, notices] = quorel_async::mpsc::channel<Notice>(kNoticeCapacity);
    state_->notifier.emplace(notifier);
    // The coroutine gets the shared state and not this object, so it may run on after the executor
    // is destroyed.
    quorel_async::spawn(executor, run_scheduler(state_, std::move(spawner), std::move(notifier), std::move(notices),
                                                executor));
}

// Only asks the scheduler to stop and does not wait for it; runs already dispatched go on, holding
// their own references to worker and state.
ScopedWorkerExecutor::~ScopedWorkerExecutor() { state_->stop.cancel(); }

bool ScopedWorkerExecutor::accepts(const TaskRequest& request) const { return accepts_kind_(request.kind); }

boost::asio::awaitable<RunResult> ScopedWorkerExecutor::execute(SharedRequest request) {
    const std::shared_ptr<State> state = state_;
    auto [result, answer] = quorel_async::oneshot::channel<RunResult>();
    {
        // The block releases the lock before the notice is sent: with it held, a full channel
        // would leave this waiting for the scheduler and the scheduler waiting for the queue.
        auto queue = co_await state->queue.lock();
        RequestEntry entry;
        entry.result.emplace(std::move(result));
        entry.priority = request->priority;
        entry.request = std::move(request);
        queue->push_back(std::move(entry));
    }
    Notice notice;
    auto notified = co_await state->notifier->send(notice);
    if (!notified) {
        co_return std::unexpected(executor_error("Failed to notify worker: channel closed"));
    }
    auto outcome = co_await answer.recv();
    if (!outcome) {
        co_return std::unexpected(executor_error("Failed to receive result from worker: channel closed"));
    }
    co_return std::move(*outcome);
}

// An unknown id or a priority that is not higher changes nothing and is no error: from Normal (2),
// High (1) is taken and Low (3) ignored. A dispatched request gains nothing from the change.
boost::asio::awaitable<std::expected<void, TaskError>> ScopedWorkerExecutor::update_priority(TaskId id,
                                                                                             TaskPriority priority) {
    auto queue = co_await state_->queue.lock();
    for (auto& entry : *queue) {
        if (entry.request->id == id && static_cast<int>(priority) < static_cast<int>(entry.priority)) {
            entry.priority = priority;
            break;
        }
    }
    co_return std::expected<void, TaskError>();
}

// Only sets the token and returns, with success for an unknown id too.
boost::asio::awaitable<std::expected<void, std::string>> ScopedWorkerExecutor::cancel(TaskId id) {
    auto queue = co_await state_->queue.lock();
    for (const auto& entry : *queue) {
        if (entry.request->id == id) {
            entry.cancelled.cancel();
        }
    }
    co_return std::expected<void, std::string>();
}

}  // namespace quorel_task
