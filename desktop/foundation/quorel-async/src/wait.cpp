#include "quorel_async/detail/wait.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <sched.h>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detail/recycling_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "quorel_panic/panic.hpp"
#include "runtime_thread.hpp"

namespace quorel_async::detail {

struct ResumeWokenAccess {
    static void keep(ResumeWokenAfter& scope, void* waiter) noexcept { scope.held_ = waiter; }
};

namespace {

thread_local int runtime_thread_depth = 0;
// The context the calling thread drives and its registry: looking the
// registry up takes the context's service lock, which every worker shares.
thread_local boost::asio::execution_context* driven_context = nullptr;

class WaiterRegistry;
struct Shard;

thread_local WaiterRegistry* driven_registry = nullptr;
// The innermost open `ResumeWokenAfter` of the calling thread.
thread_local ResumeWokenAfter* resume_scope = nullptr;
// What the calling thread keeps of its registry (see `Shard`).
thread_local Shard* driven_shard = nullptr;

// Waiters come from the thread's recycled blocks, as Asio allocates its own
// operations; the purpose is the one Asio keeps for its experimental parallel
// groups, which this code base does not use, so that waiters neither take
// nor evict the blocks of handlers and coroutine frames.
template <class T>
using WaiterAllocator =
    boost::asio::detail::recycling_allocator<T, boost::asio::detail::thread_info_base::parallel_group_tag>;

class AsyncWaiter : public Waiter {
public:
    AsyncWaiter(boost::asio::any_io_executor&& executor, WaiterRegistry& registry)
        : Waiter(std::move(executor)),
          plain_executor_(this->executor().target<boost::asio::io_context::executor_type>()),
          registry_(registry) {}

    // The executor as a plain `io_context` one, looked up once; null for
    // any other kind. It points into the executor, which never moves.
    const boost::asio::io_context::executor_type* plain_executor() const noexcept { return plain_executor_; }

    void wake() noexcept override;
    // Arming is over: a wake that came during it is delivered now.
    void armed() noexcept;

    // Resumes the coroutine with the winning branch; the waiter may be gone
    // when it returns.
    virtual void resume() = 0;
    // Destroys the handler, and with it the coroutine stack that waits; the
    // waiter may be gone when it returns.
    virtual void drop() noexcept = 0;

protected:
    ~AsyncWaiter() = default;

private:
    friend class WaiterRegistry;

    // Until arming ends, a wake only leaves a mark: the coroutine must not
    // resume, on another thread, while its frame is still being armed.
    enum Phase : int { kArming, kArmed, kWoken };

    const boost::asio::io_context::executor_type* plain_executor_;
    WaiterRegistry& registry_;
    std::atomic<int> phase_ = kArming;
    // Its place in the registry while it waits.
    std::atomic<AsyncWaiter*>* entry_ = nullptr;
};

// Posts or defers (`defer`) resuming the waiter; destroyed unrun (its
// context shuts down), it drops the waiter's coroutine like any queued work.
class ResumeOp {
public:
    explicit ResumeOp(AsyncWaiter& waiter) : waiter_(&waiter) {}
    ResumeOp(ResumeOp&& other) noexcept : waiter_(std::exchange(other.waiter_, nullptr)) {}
    ResumeOp& operator=(ResumeOp&&) = delete;
    ~ResumeOp() {
        if (waiter_ != nullptr) {
            waiter_->drop();
        }
    }
    void operator()() { std::exchange(waiter_, nullptr)->resume(); }

private:
    AsyncWaiter* waiter_;
};

// A copy of a waiter's executor, taken while the waiter is surely there: once
// the waiter is queued or held, another worker may resume it and let it go.
// A plain `io_context` executor, as a runtime's are, is used without the
// type-erased executor's requirement and wrapping.
class Target {
public:
    explicit Target(const AsyncWaiter& waiter) {
        if (const Plain* plain = waiter.plain_executor()) {
            plain_ = *plain;
        } else {
            other_.emplace(waiter.executor());
        }
    }

    template <class Op>
    void post(Op op) const {
        plain_ ? boost::asio::post(*plain_, std::move(op)) : boost::asio::post(*other_, std::move(op));
    }

    // After the running handler, on this thread unless another worker takes it.
    template <class Op>
    void defer(Op op) const {
        plain_ ? boost::asio::defer(*plain_, std::move(op)) : boost::asio::defer(*other_, std::move(op));
    }

    // The executor of the context the calling thread drives, as is: a
    // handler of it may run here and now.
    bool runs_here(const boost::asio::execution_context* driven) const {
        return plain_ && &plain_->context() == driven;
    }

private:
    using Plain = boost::asio::io_context::executor_type;
    std::optional<Plain> plain_;
    // Built only when needed: even an empty one costs a call to destroy.
    std::optional<boost::asio::any_io_executor> other_;
};

// What one thread that drives a context keeps of its registry: the last task
// it woke, held back so that it runs on that thread once the waking task
// suspends, instead of waking another worker for it (a reply to a task that
// is about to wait for it then costs no thread switch), and registry places
// to link waiters without a lock. Only one wake is held; the one it displaces,
// and the held one when the waking task goes on through another operation
// that does not wait, are posted as usual, so a busy task keeps the others
// running in parallel.
//
// The runner deferred with each held wake runs after the waking task's
// handler, possibly on another worker: the runner and the thread race for
// the held waiter by exchanging the pointer, and whoever takes it resumes or
// posts it. A runner that finds another waiter there (its own went, and the
// block was reused) resumes that one early, which is only a post.
struct Shard {
    std::atomic<AsyncWaiter*> held{nullptr};
    // Free registry places; only the thread that has the shard touches them.
    std::vector<std::atomic<AsyncWaiter*>*> free_entries;
};

class HeldWakeRunner {
public:
    HeldWakeRunner(Shard& shard, AsyncWaiter& waiter) : shard_(&shard), waiter_(&waiter) {}
    HeldWakeRunner(HeldWakeRunner&& other) noexcept
        : shard_(std::exchange(other.shard_, nullptr)), waiter_(other.waiter_) {}
    HeldWakeRunner& operator=(HeldWakeRunner&&) = delete;
    ~HeldWakeRunner() {
        if (AsyncWaiter* waiter = take()) {
            waiter->drop();
        }
    }

    // What the resumed task wakes in turn is resumed once it suspends, as
    // after an I/O completion: of two tasks that answer each other, only
    // every other wake passes through the scheduler.
    void operator()() {
        if (AsyncWaiter* waiter = take()) {
            ResumeWokenAfter woken;
            waiter->resume();
            woken.resume_held();
        }
    }

private:
    AsyncWaiter* take() noexcept {
        AsyncWaiter* expected = waiter_;
        Shard* shard = std::exchange(shard_, nullptr);
        if (shard != nullptr && shard->held.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
            return waiter_;
        }
        return nullptr;
    }

    Shard* shard_;
    AsyncWaiter* waiter_;
};

// Every waiter suspended on an execution context, so that the context's
// shutdown can drop their coroutines: without it a coroutine parked on a
// channel would keep the channel, and through it itself, alive for ever, and
// a later wake would post into a context that is gone.
//
// A waiter occupies one place (an atomic pointer) from linking until it is
// finished. The threads that drive the context take and give back places
// from shards of their own, without a lock; other threads use the shared
// pool under the lock. Shutdown runs when no thread drives the context any
// more: it claims and drops what it finds parked, and waits for the places
// of waiters other parties claimed to empty, since a place is given back only
// after its waiter was posted.
class WaiterRegistry final : public boost::asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    static boost::asio::execution_context::id id;
    using Entry = std::atomic<AsyncWaiter*>;

    explicit WaiterRegistry(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    Shard& acquire_shard() {
        std::lock_guard lock(mutex_);
        if (!free_shards_.empty()) {
            Shard* shard = free_shards_.back();
            free_shards_.pop_back();
            return *shard;
        }
        return shards_.emplace_back();
    }

    void release_shard(Shard& shard) {
        std::lock_guard lock(mutex_);
        free_shards_.push_back(&shard);
    }

    // False once the context shuts down.
    bool link(AsyncWaiter& waiter) {
        Entry* entry = nullptr;
        if (driven_registry == this && !shutting_down_.load(std::memory_order_relaxed)) {
            // No thread drives the context while it shuts down.
            auto& free = driven_shard->free_entries;
            if (free.empty()) {
                refill(free);
            }
            entry = free.back();
            free.pop_back();
        } else {
            std::lock_guard lock(mutex_);
            if (shutting_down_.load(std::memory_order_relaxed)) {
                return false;
            }
            if (pool_.empty()) {
                grow();
            }
            entry = pool_.back();
            pool_.pop_back();
        }
        waiter.entry_ = entry;
        entry->store(&waiter, std::memory_order_release);
        return true;
    }

    // Hands the claimed waiter to its executor, or holds it back on the thread
    // that drives this context.
    void finish(AsyncWaiter& waiter) noexcept {
        Entry* entry = std::exchange(waiter.entry_, nullptr);
        if (driven_registry == this) {
            const Target target(waiter);
            give_back(entry);
            hold(waiter, target);
        } else {
            // Once posted, a worker may resume the waiter and let it go
            // before its place is given back: the place says so first, and
            // shutdown reads no waiter through it.
            if (entry != nullptr) {
                entry->store(handing_over(), std::memory_order_release);
            }
            {
                // The copy of the executor goes before the place is given
                // back: from then on the context may shut down, and the last
                // copy of a strand's executor would release the strand into
                // a service that is being destroyed.
                const Target target(waiter);
                target.post(ResumeOp(waiter));
            }
            give_back(entry);
        }
    }

    // Claims every parked waiter, so that no other thread can wake one any
    // more, and waits until the waiters other parties claimed are posted.
    // Runs before the context shuts any service down: a wake still under way
    // would post into a strand whose service is going.
    void seal() {
        std::vector<Entry*> busy;
        {
            std::lock_guard lock(mutex_);
            if (shutting_down_.exchange(true, std::memory_order_relaxed)) {
                return;
            }
            for (auto& chunk : chunks_) {
                for (std::size_t i = 0; i < kChunk; ++i) {
                    Entry& entry = chunk[i];
                    AsyncWaiter* waiter = entry.load(std::memory_order_acquire);
                    if (waiter == nullptr) {
                        continue;
                    }
                    if (waiter != handing_over() && waiter->try_claim(kAborted)) {
                        entry.store(nullptr, std::memory_order_relaxed);
                        sealed_.push_back(waiter);
                    } else {
                        busy.push_back(&entry);
                    }
                }
            }
        }
        // The rest were claimed by a party that is about to post them, or
        // posts them now.
        for (Entry* entry : busy) {
            while (entry->load(std::memory_order_acquire) != nullptr) {
                std::this_thread::yield();
            }
        }
    }

    void shutdown() override {
        seal();
        // Destroying a handler unwinds its coroutine stack, which may wake or
        // queue more work; none of it runs any more.
        for (AsyncWaiter* waiter : std::exchange(sealed_, {})) {
            waiter->drop();
        }
    }

private:
    static constexpr std::size_t kChunk = 64;

    // What a place holds while a thread that does not drive the context
    // hands its claimed waiter over.
    static AsyncWaiter* handing_over() noexcept {
        static const char mark = 0;
        return reinterpret_cast<AsyncWaiter*>(const_cast<char*>(&mark));
    }
    static constexpr std::size_t kShardKeeps = 2 * kChunk;

    // Touches nothing of the waiter once it is in the slot.
    void hold(AsyncWaiter& waiter, const Target& target) noexcept {
        Shard& shard = *driven_shard;
        if (AsyncWaiter* displaced = shard.held.exchange(&waiter, std::memory_order_acq_rel)) {
            Target(*displaced).post(ResumeOp(*displaced));
        }
        if (resume_scope != nullptr && target.runs_here(driven_context)) {
            ResumeWokenAccess::keep(*resume_scope, &waiter);
            return;
        }
        target.defer(HeldWakeRunner(shard, waiter));
    }

    // Empties the waiter's place and gives it back.
    void give_back(Entry* entry) noexcept {
        if (entry == nullptr) {
            return;
        }
        entry->store(nullptr, std::memory_order_release);
        if (driven_registry == this) {
            auto& free = driven_shard->free_entries;
            free.push_back(entry);
            if (free.size() > kShardKeeps) {
                std::lock_guard lock(mutex_);
                pool_.insert(pool_.end(), free.end() - kChunk, free.end());
                free.resize(free.size() - kChunk);
            }
        } else {
            std::lock_guard lock(mutex_);
            pool_.push_back(entry);
        }
    }

    void refill(std::vector<Entry*>& free) {
        std::lock_guard lock(mutex_);
        if (pool_.empty()) {
            grow();
        }
        const std::size_t n = std::min(pool_.size(), kChunk);
        free.insert(free.end(), pool_.end() - static_cast<std::ptrdiff_t>(n), pool_.end());
        pool_.resize(pool_.size() - n);
    }

    // Under the lock.
    void grow() {
        auto& chunk = chunks_.emplace_back(std::make_unique<Entry[]>(kChunk));
        for (std::size_t i = 0; i < kChunk; ++i) {
            pool_.push_back(&chunk[kChunk - 1 - i]);
        }
    }

    // Every thread that parks a waiter takes its places from here: the
    // chunks, the free pool and the shards are under it.
    std::mutex mutex_;
    std::atomic<bool> shutting_down_{false};
    std::vector<std::unique_ptr<Entry[]>> chunks_;
    std::vector<Entry*> pool_;
    std::deque<Shard> shards_;
    std::vector<Shard*> free_shards_;
    // Claimed by `seal`, dropped by `shutdown`.
    std::vector<AsyncWaiter*> sealed_;
};

boost::asio::execution_context::id WaiterRegistry::id;

template <class Handler>
class AsyncWaiterOf final : public AsyncWaiter {
public:
    AsyncWaiterOf(boost::asio::any_io_executor&& executor, WaiterRegistry& registry, Handler&& handler)
        : AsyncWaiter(std::move(executor), registry), handler_(std::move(handler)) {}

    Handler& handler() noexcept { return handler_; }

    void resume() override {
        // Moved out first: resuming ends the wait, which lets the waiter go.
        Handler handler(std::move(handler_));
        std::move(handler)(winner());
    }

    void drop() noexcept override { Handler handler(std::move(handler_)); }

private:
    Handler handler_;
};

WaiterRegistry& registry_of(boost::asio::execution_context& context) {
    if (&context == driven_context) {
        return *driven_registry;
    }
    return boost::asio::use_service<WaiterRegistry>(context);
}

struct CancelWaiter {
    std::shared_ptr<Waiter> waiter;
    void operator()(boost::asio::cancellation_type) const {
        if (waiter->try_claim(kAborted)) {
            waiter->wake();
        }
    }
};

void AsyncWaiter::wake() noexcept {
    if (phase_.exchange(kWoken, std::memory_order_acq_rel) == kArmed) {
        registry_.finish(*this);
    }
}

void AsyncWaiter::armed() noexcept {
    if (phase_.exchange(kArmed, std::memory_order_acq_rel) == kWoken) {
        registry_.finish(*this);
    }
}

class BlockingWaiter final : public Waiter {
public:
    BlockingWaiter() : Waiter({}) {}

    void wake() noexcept override {
        std::lock_guard lock(mutex_);
        woken_ = true;
        woken_signal_.notify_one();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        woken_signal_.wait(lock, [this] { return woken_; });
    }

private:
    // The waiting thread blocks in `wait`; whichever thread completes the
    // operation calls `wake`. `woken_` is under it.
    std::mutex mutex_;
    std::condition_variable woken_signal_;
    bool woken_ = false;
};

}  // namespace

bool Waiter::try_claim(std::size_t branch) noexcept {
    std::size_t expected = kOpen;
    return winner_.compare_exchange_strong(expected, branch, std::memory_order_acq_rel);
}

bool Waiter::claimed() const noexcept { return winner_.load(std::memory_order_acquire) != kOpen; }

std::size_t Waiter::winner() const noexcept { return winner_.load(std::memory_order_acquire); }

WaitNode::WaitNode() noexcept = default;

WaitNode::WaitNode(WaitNode&&) noexcept {}

bool WaitNode::claim() const noexcept { return waiter->try_claim(branch); }

void WaitNode::wake() const noexcept { waiter->wake(); }

WaitList::WaitList() noexcept = default;

Arming::Arming() noexcept = default;

Arming::~Arming() = default;

void WaitList::push_back(WaitNode& node, Waiter& waiter, std::size_t branch) noexcept {
    node.waiter = &waiter;
    node.branch = branch;
    node.prev = tail_;
    node.next = nullptr;
    (tail_ ? tail_->next : head_) = &node;
    tail_ = &node;
    node.linked = true;
}

void WaitList::remove(WaitNode& node) noexcept {
    if (!node.linked) {
        return;
    }
    (node.prev ? node.prev->next : head_) = node.next;
    (node.next ? node.next->prev : tail_) = node.prev;
    node.prev = node.next = nullptr;
    node.linked = false;
}

WaitNode* WaitList::pop_front() noexcept {
    WaitNode* node = head_;
    if (node != nullptr) {
        remove(*node);
    }
    return node;
}

WaitNode* WaitList::claim_front() noexcept {
    while (WaitNode* node = pop_front()) {
        if (node->claim()) {
            return node;
        }
    }
    return nullptr;
}

struct ParkAccess {
    static std::shared_ptr<Waiter>& waiter(Arming& arming) noexcept { return arming.waiter_; }
};

void start_park(Arming& arming, ParkHandler handler) {
    using Handler = ParkHandler;
    auto executor = handler.get_executor();
    auto& registry = registry_of(boost::asio::query(executor, boost::asio::execution::context));
    // The waiter and its handler in one block.
    auto owned = std::allocate_shared<AsyncWaiterOf<Handler>>(WaiterAllocator<AsyncWaiterOf<Handler>>(),
                                                              std::move(executor), registry, std::move(handler));
    AsyncWaiterOf<Handler>& waiter = *owned;
    std::shared_ptr<Waiter>& held = ParkAccess::waiter(arming);
    held = std::move(owned);
    if (auto slot = waiter.handler().get_cancellation_slot(); slot.is_connected()) {
        slot.template emplace<CancelWaiter>(CancelWaiter{held});
    }
    if (!registry.link(waiter)) {
        // The context is shutting down: the handler is queued and
        // dropped with the rest of its work.
        if (waiter.try_claim(kAborted)) {
            waiter.wake();
        }
    }
    if (!waiter.claimed()) {
        arming.arm(waiter);
    }
    waiter.armed();
}

void throw_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

boost::asio::awaitable<std::size_t> suspend(Arming& arming) {
    const std::size_t winner = co_await park(arming);
    arming.disarm();
    if (winner == kAborted) {
        throw_aborted();
    }
    co_return winner;
}

std::size_t block(Arming& arming) {
    if (on_runtime_thread()) {
        quorel_panic::panic("Cannot block a thread that drives an asynchronous runtime");
    }
    BlockingWaiter waiter;
    arming.arm(waiter);
    waiter.wait();
    arming.disarm();
    return waiter.winner();
}

std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(
        std::random_device{}() ^ std::hash<std::thread::id>{}(std::this_thread::get_id())));
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

void require_capacity(std::size_t capacity, const char* channel_kind) {
    if (capacity == 0) {
        quorel_panic::panic("{} channel capacity must be greater than zero", channel_kind);
    }
}

void require_batch_limit(std::size_t limit) {
    if (limit == 0) {
        quorel_panic::panic("a batch receive needs a limit greater than zero");
    }
}

void spin_while_growing(const std::atomic<std::size_t>& counter, std::size_t target, std::chrono::nanoseconds pause,
                        std::chrono::nanoseconds for_at_most) noexcept {
    std::size_t last = counter.load(std::memory_order_acquire);
    if (last >= target) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto last_growth = start;
    bool yielded = false;
    for (;;) {
        // The clock is read once in a while: it costs more than a look.
        bool grew = false;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 8; ++j) {
                __builtin_ia32_pause();
            }
            const std::size_t now = counter.load(std::memory_order_acquire);
            if (now >= target) {
                return;
            }
            grew = grew || now != last;
            last = now;
        }
        const auto now = std::chrono::steady_clock::now();
        if (grew) {
            last_growth = now;
        }
        if (now - start >= for_at_most) {
            return;
        }
        if (now - last_growth >= pause) {
            // The thread that would add may wait for this processor: it gets
            // one turn before this one gives up.
            if (yielded) {
                return;
            }
            yielded = true;
            sched_yield();
            last_growth = std::chrono::steady_clock::now();
        }
    }
}

bool on_runtime_thread() noexcept { return runtime_thread_depth > 0; }

std::uint64_t held_wake() noexcept {
    if (driven_shard == nullptr) {
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(driven_shard->held.load(std::memory_order_relaxed));
}

void release_held_wake_if(std::uint64_t held) noexcept {
    if (held == 0) {
        return;
    }
    // Still the one held before the operation: the waking task goes on, so
    // another worker may take it.
    auto* expected = reinterpret_cast<AsyncWaiter*>(static_cast<std::uintptr_t>(held));
    AsyncWaiter* const waiter = expected;
    if (driven_shard->held.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
        Target(*waiter).post(ResumeOp(*waiter));
    }
}

namespace {

// Takes the waiter the scope kept if it is still held: a runner that
// displaced it, or an operation that released it, has posted it already.
AsyncWaiter* take_kept(void* kept) noexcept {
    if (kept == nullptr || driven_shard == nullptr) {
        return nullptr;
    }
    auto* expected = static_cast<AsyncWaiter*>(kept);
    AsyncWaiter* const waiter = expected;
    if (driven_shard->held.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
        return waiter;
    }
    return nullptr;
}

}  // namespace

ResumeWokenAfter::ResumeWokenAfter() noexcept : outer_(resume_scope) { resume_scope = this; }

ResumeWokenAfter::~ResumeWokenAfter() {
    if (!open_) {
        return;
    }
    resume_scope = outer_;
    if (AsyncWaiter* waiter = take_kept(held_)) {
        Target(*waiter).post(ResumeOp(*waiter));
    }
}

void ResumeWokenAfter::resume_held() {
    open_ = false;
    resume_scope = outer_;
    // Whatever the resumed task wakes takes the usual way.
    if (AsyncWaiter* waiter = take_kept(std::exchange(held_, nullptr))) {
        waiter->resume();
    }
}

void seal_waiters(boost::asio::execution_context& context) { boost::asio::use_service<WaiterRegistry>(context).seal(); }

RuntimeThreadScope::RuntimeThreadScope(boost::asio::execution_context& context)
    : outer_context_(driven_context), outer_registry_(driven_registry), outer_shard_(driven_shard) {
    ++runtime_thread_depth;
    auto& registry = boost::asio::use_service<WaiterRegistry>(context);
    driven_registry = &registry;
    driven_shard = &registry.acquire_shard();
    driven_context = &context;
}

RuntimeThreadScope::~RuntimeThreadScope() {
    --runtime_thread_depth;
    driven_registry->release_shard(*driven_shard);
    driven_context = outer_context_;
    driven_registry = static_cast<WaiterRegistry*>(outer_registry_);
    driven_shard = static_cast<Shard*>(outer_shard_);
}

}  // namespace quorel_async::detail
