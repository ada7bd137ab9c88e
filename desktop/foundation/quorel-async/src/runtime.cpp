#include "quorel_async/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "quorel_panic/panic.hpp"
#include "quorel_sys/thread.hpp"
#include "runtime_thread.hpp"

namespace quorel_async {
namespace detail {

JoinStateBase::JoinStateBase() = default;

JoinStateBase::~JoinStateBase() = default;

bool JoinStateBase::finished() const { return finished_.load(std::memory_order_acquire); }

bool JoinStateBase::begin_finish() {
    if (finished_.load(std::memory_order_relaxed)) {
        return false;
    }
    return true;
}

void JoinStateBase::end_finish() {
    finished_.store(true, std::memory_order_release);
    while (WaitNode* node = waiters_.claim_front()) {
        node->wake();
    }
    report_if_unobserved();
}

void JoinStateBase::finish_exception(std::exception_ptr exception) {
    JoinError error{JoinError::Kind::Panicked, "unknown exception", exception};
    bool reported_already = false;
    try {
        std::rethrow_exception(exception);
    } catch (const quorel_panic::Panic& panic) {
        error.reason = panic.message();
        reported_already = true;
    } catch (const std::exception& failure) {
        error.reason = failure.what();
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    if (begin_finish()) {
        error_ = std::move(error);
        // A panic was reported when it was raised.
        observed_ = reported_already;
        end_finish();
    }
}

void JoinStateBase::finish_cancelled() {
    std::lock_guard lock(mutex_);
    if (begin_finish()) {
        error_ = JoinError{JoinError::Kind::Cancelled, {}, nullptr};
        // Cancellation is the runtime's doing, not a fault of the task.
        observed_ = true;
        end_finish();
    }
}

void JoinStateBase::detach() {
    std::lock_guard lock(mutex_);
    detached_ = true;
    report_if_unobserved();
}

std::optional<JoinError> JoinStateBase::take_error() {
    observed_ = true;
    return std::move(error_);
}

void JoinStateBase::report_if_unobserved() {
    if (detached_ && finished() && error_ && !observed_) {
        observed_ = true;
        quorel_panic::report(error_->message());
    }
}

JoinStateBase::JoinOp::JoinOp(std::shared_ptr<JoinStateBase> state) : state_(std::move(state)) {}
JoinStateBase::JoinOp::JoinOp(JoinOp&&) noexcept = default;
JoinStateBase::JoinOp::~JoinOp() { disarm(); }
std::mutex& JoinStateBase::JoinOp::mutex() { return state_->mutex_; }
WaitList& JoinStateBase::JoinOp::queue() { return state_->waiters_; }
bool JoinStateBase::JoinOp::ready() const { return state_->finished(); }

template class QueuedOp<JoinStateBase::JoinOp>;
template boost::asio::awaitable<void> wait(JoinStateBase::JoinOp op);
template void wait_blocking(JoinStateBase::JoinOp op);

namespace {

// Threads for work that must not hold up the runtime's workers. A thread is
// started whenever the queued jobs outnumber the threads waiting for one (a
// thread that was woken but has not taken its job yet still counts as
// waiting, and its job as queued), up to a bound; started threads stay. Jobs
// that wait on each other therefore each get a thread of their own.
class BlockingPool {
public:
    static constexpr std::size_t kMaxThreads = 64;

    explicit BlockingPool(std::string thread_name) : thread_name_(std::move(thread_name)) {}

    ~BlockingPool() {
        std::deque<std::move_only_function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(jobs_);
        }
        job_ready_.notify_all();
        // Unstarted jobs finish their tasks as cancelled here.
        dropped.clear();
        threads_.clear();
    }

    void submit(std::move_only_function<void()> job) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < kMaxThreads) {
            threads_.push_back(quorel_sys::spawn_thread(thread_name_, [this] { work(); }));
        } else {
            job_ready_.notify_one();
        }
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            job_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) {
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::string thread_name_;
    // Any thread queues a job; the pool's threads take them. The queue, the
    // idle count and `stopping_` are under it.
    std::mutex mutex_;
    std::condition_variable job_ready_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

// Lets `spawn_blocking` find the pool of the runtime that owns an executor.
class PoolLink final : public boost::asio::execution_context::service {
public:
    using key_type = PoolLink;
    static boost::asio::execution_context::id id;

    explicit PoolLink(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
    void shutdown() override {}

    BlockingPool* pool = nullptr;
};

boost::asio::execution_context::id PoolLink::id;

void run_worker(boost::asio::io_context& context) {
    RuntimeThreadScope scope(context);
    for (;;) {
        try {
            context.run();
            return;
        } catch (const quorel_panic::Panic&) {
            // Reported when it was raised; the worker goes on.
        } catch (const std::exception& error) {
            quorel_panic::report(error.what());
        } catch (...) {
            quorel_panic::report("runtime worker: unknown exception");
        }
    }
}

}  // namespace

void submit_blocking(const Executor& executor, std::move_only_function<void()> job) {
    auto& link = boost::asio::use_service<PoolLink>(boost::asio::query(executor, boost::asio::execution::context));
    if (link.pool == nullptr) {
        quorel_panic::panic("spawn_blocking needs the executor of a quorel_async runtime");
    }
    link.pool->submit(std::move(job));
}

void spawn_detached(const Executor& executor, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
}

// The child tasks of `select` (select.hpp) live here, beside the other
// spawning, whose Asio headers they share.

ChildState::ChildState(Waiter& waiter, std::size_t branch)
    : strand(boost::asio::make_strand(waiter.executor())), waiter(&waiter), branch(branch) {}

ChildState::~ChildState() = default;

void ChildState::start(boost::asio::awaitable<void> child) {
    // The spawn's handler holds the state, and with it the signal whose slot
    // the spawn is bound to, until the spawn is over: after the child ended
    // and woke the wait, which may let the state go, Asio still resumes the
    // spawn once more and clears that slot.
    boost::asio::co_spawn(
        strand, std::move(child),
        boost::asio::bind_cancellation_slot(signal.slot(), [state = shared_from_this()](std::exception_ptr) {}));
}

void ChildState::detach() noexcept {
    {
        std::lock_guard lock(mutex);
        if (waiter == nullptr) {
            return;
        }
        waiter = nullptr;
    }
    boost::asio::post(strand, [state = shared_from_this()] { state->signal.emit(boost::asio::cancellation_type::all); });
}

void ChildState::end() noexcept {
    done = true;
    while (WaitNode* node = done_waiters.claim_front()) {
        node->wake();
    }
}

namespace {

class ChildDoneOp : public QueuedOp<ChildDoneOp> {
public:
    using result_type = void;
    explicit ChildDoneOp(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
    ChildDoneOp(ChildDoneOp&&) noexcept = default;
    ~ChildDoneOp() { disarm(); }
    void result() && {}

private:
    friend QueuedOp<ChildDoneOp>;
    std::mutex& mutex() { return state_->mutex; }
    WaitList& queue() { return state_->done_waiters; }
    bool ready() const { return state_->done; }
    void complete() {}

    std::shared_ptr<ChildState> state_;
};

}  // namespace

boost::asio::awaitable<void> settle_child(std::shared_ptr<ChildState> state) {
    if (state) {
        ChildDoneOp done(std::move(state));
        co_await wait(std::move(done));
    }
}

boost::asio::awaitable<void> settled_now() { co_return; }

}  // namespace detail

struct Runtime::Impl {
    Impl(std::string thread_name, std::size_t workers) : pool(thread_name), context(static_cast<int>(workers)) {
        boost::asio::use_service<detail::PoolLink>(*context).pool = &pool;
    }

    ~Impl() {
        for (const std::jthread& worker : workers) {
            if (worker.get_id() == std::this_thread::get_id()) {
                quorel_panic::panic("A runtime cannot be dropped from one of its own threads");
            }
        }
        work.reset();
        context->stop();
        workers.clear();
        // Before any of the context's services (the strands' among them)
        // shuts down.
        detail::seal_waiters(*context);
        // Destroys the tasks that have not finished; blocking jobs they
        // waited on can end now, and the pool waits for them last.
        context.reset();
    }

    detail::BlockingPool pool;
    std::optional<boost::asio::io_context> context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::jthread> workers;
};

Runtime Runtime::multi_thread(std::string thread_name, std::size_t worker_threads) {
    if (worker_threads == 0) {
        worker_threads = std::max(1U, std::thread::hardware_concurrency());
    }
    auto impl = std::make_unique<Impl>(thread_name, worker_threads);
    impl->work.emplace(impl->context->get_executor());
    for (std::size_t i = 0; i < worker_threads; ++i) {
        impl->workers.push_back(
            quorel_sys::spawn_thread(thread_name, [context = &*impl->context] { detail::run_worker(*context); }));
    }
    return Runtime(std::move(impl));
}

Runtime Runtime::current_thread(std::string thread_name) {
    auto impl = std::make_unique<Impl>(std::move(thread_name), 1);
    impl->work.emplace(impl->context->get_executor());
    return Runtime(std::move(impl));
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

Executor Runtime::executor() const { return impl_->context->get_executor(); }

void Runtime::enter_block_on() const {
    if (detail::on_runtime_thread()) {
        quorel_panic::panic("block_on was called on a thread that drives an asynchronous runtime");
    }
}

void Runtime::drive_until(const std::function<bool()>& done) {
    if (!impl_->workers.empty()) {
        return;
    }
    auto& context = *impl_->context;
    detail::RuntimeThreadScope scope(context);
    context.restart();
    // The work guard keeps `run_one` waiting for wakes from other threads.
    while (!done()) {
        context.run_one();
    }
}

void Runtime::rethrow(const JoinError& error) {
    if (error.exception) {
        std::rethrow_exception(error.exception);
    }
    quorel_panic::panic("block_on: {}", error.message());
}

template class detail::JoinState<void>;
template std::shared_ptr<detail::JoinState<void>> detail::new_join_state<void>();
template class JoinHandle<void>;
template JoinHandle<void> spawn(const Executor& executor, boost::asio::awaitable<void> task);
template JoinHandle<void> Runtime::spawn(boost::asio::awaitable<void> task) const;
template void Runtime::block_on(boost::asio::awaitable<void> task);
template class detail::JoinState<std::expected<void, std::string>>;
template std::shared_ptr<detail::JoinState<std::expected<void, std::string>>>
detail::new_join_state<std::expected<void, std::string>>();
template class JoinHandle<std::expected<void, std::string>>;
template JoinHandle<std::expected<void, std::string>> spawn(
    const Executor& executor, boost::asio::awaitable<std::expected<void, std::string>> task);
template JoinHandle<std::expected<void, std::string>> Runtime::spawn(
    boost::asio::awaitable<std::expected<void, std::string>> task) const;
template std::expected<void, std::string> Runtime::block_on(
    boost::asio::awaitable<std::expected<void, std::string>> task);

}  // namespace quorel_async
