#include "quorel_async/detail/wait.hpp"

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "quorel_panic/panic.hpp"
#include "runtime_thread.hpp"

namespace quorel_async::detail {
namespace {

thread_local int runtime_thread_depth = 0;
// The context the calling thread drives and its registry: looking the
// registry up takes the context's service lock, which every worker shares.
thread_local boost::asio::execution_context* driven_context = nullptr;

using Handler = boost::asio::any_completion_handler<void(std::size_t)>;

class WaiterRegistry;

class AsyncWaiter final : public Waiter, public std::enable_shared_from_this<AsyncWaiter> {
public:
    AsyncWaiter(boost::asio::any_io_executor executor, WaiterRegistry& registry)
        : Waiter(std::move(executor)), registry_(registry) {}

    void start(Handler handler);
    void wake() noexcept override;
    // Arming is over: a wake that came during it is delivered now.
    void armed() noexcept;

private:
    friend class WaiterRegistry;

    // Until arming ends, a wake only leaves a mark: the coroutine must not
    // resume, on another thread, while its frame is still being armed.
    enum Phase : int { kArming, kArmed, kWoken };

    WaiterRegistry& registry_;
    Handler handler_;
    std::atomic<int> phase_ = kArming;
    // Links in the registry's list, guarded by the registry's mutex.
    AsyncWaiter* prev_ = nullptr;
    AsyncWaiter* next_ = nullptr;
    bool registered_ = false;
};

// Every waiter suspended on an execution context, so that the context's
// shutdown can drop their coroutines: without it a coroutine parked on a
// channel would keep the channel, and through it itself, alive for ever, and
// a later wake would post into a context that is gone.
class WaiterRegistry final : public boost::asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    static boost::asio::execution_context::id id;

    explicit WaiterRegistry(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    // False once the context shuts down.
    bool link(AsyncWaiter& waiter) {
        std::lock_guard lock(mutex_);
        if (shutting_down_) {
            return false;
        }
        waiter.prev_ = tail_;
        waiter.next_ = nullptr;
        (tail_ ? tail_->next_ : head_) = &waiter;
        tail_ = &waiter;
        waiter.registered_ = true;
        return true;
    }

    // Hands the claimed waiter's handler to its executor. The post happens
    // under the lock so that shutdown, which waits for the list to empty,
    // never lets the context go while a post is under way.
    void finish(AsyncWaiter& waiter) noexcept;

    // Posts a handler that a worker held back, under the lock for the same
    // reason as `finish`.
    void post(const boost::asio::any_io_executor& executor, Handler handler, std::size_t winner) noexcept {
        std::lock_guard lock(mutex_);
        post_now(executor, std::move(handler), winner);
    }

    void shutdown() override {
        std::vector<Handler> dropped;
        {
            std::unique_lock lock(mutex_);
            shutting_down_ = true;
            for (AsyncWaiter* waiter = head_; waiter != nullptr;) {
                AsyncWaiter* next = waiter->next_;
                if (waiter->try_claim(kAborted)) {
                    unlink(*waiter);
                    dropped.push_back(std::move(waiter->handler_));
                }
                waiter = next;
            }
            // The rest were claimed by a primitive that is about to post them.
            drained_.wait(lock, [this] { return head_ == nullptr; });
        }
        // Destroying a handler unwinds its coroutine stack, which may wake or
        // queue more work; none of it runs any more.
        dropped.clear();
    }

private:
    static void post_now(const boost::asio::any_io_executor& executor, Handler handler, std::size_t winner) {
        boost::asio::post(executor, [handler = std::move(handler), winner]() mutable { std::move(handler)(winner); });
    }

    void unlink(AsyncWaiter& waiter) noexcept {
        if (!waiter.registered_) {
            return;
        }
        (waiter.prev_ ? waiter.prev_->next_ : head_) = waiter.next_;
        (waiter.next_ ? waiter.next_->prev_ : tail_) = waiter.prev_;
        waiter.prev_ = waiter.next_ = nullptr;
        waiter.registered_ = false;
    }

    std::mutex mutex_;
    std::condition_variable drained_;
    AsyncWaiter* head_ = nullptr;
    AsyncWaiter* tail_ = nullptr;
    bool shutting_down_ = false;
};

boost::asio::execution_context::id WaiterRegistry::id;

thread_local WaiterRegistry* driven_registry = nullptr;

// The last task a worker woke, held back so that it runs on that worker once
// the waking task suspends, instead of waking another worker for it: a reply
// to a task that is about to wait for it then costs no thread switch. Only
// one is held; the one it displaces, and the held one when the waking task
// goes on through another operation that does not wait, are posted as
// usual, so a busy task keeps the others running in parallel.
//
// The runner deferred with each held wake runs after the waking task's
// handler; it may run on another worker, so the slot is shared and locked.
struct HeldWake {
    std::mutex mutex;
    std::uint64_t id = 0;  // 0 when empty
    Handler handler;
    std::size_t winner = 0;
    WaiterRegistry* registry = nullptr;
    boost::asio::any_io_executor executor;

    struct Taken {
        Handler handler;
        std::size_t winner = 0;
        WaiterRegistry* registry = nullptr;
        boost::asio::any_io_executor executor;
    };

    // The held wake `id`, if it is still held.
    std::optional<Taken> take(std::uint64_t wanted) {
        std::lock_guard lock(mutex);
        if (id == 0 || id != wanted) {
            return std::nullopt;
        }
        id = 0;
        Taken taken;
        taken.handler.swap(handler);
        taken.winner = winner;
        taken.registry = std::exchange(registry, nullptr);
        taken.executor = std::move(executor);
        executor = {};
        return taken;
    }
};

thread_local std::shared_ptr<HeldWake> held_wake_slot;
thread_local std::uint64_t held_wake_id = 0;
thread_local std::uint64_t held_wake_count = 0;

// Runs the held wake it was deferred for, unless that was posted meanwhile;
// destroyed unrun (the context shuts down), it drops it.
class HeldWakeRunner {
public:
    HeldWakeRunner(std::shared_ptr<HeldWake> slot, std::uint64_t id) : slot_(std::move(slot)), id_(id) {}
    HeldWakeRunner(HeldWakeRunner&&) noexcept = default;
    HeldWakeRunner& operator=(HeldWakeRunner&&) = delete;
    ~HeldWakeRunner() {
        if (slot_) {
            (void)slot_->take(id_);
        }
    }

    void operator()() {
        auto slot = std::move(slot_);
        if (auto taken = slot->take(id_)) {
            std::move(taken->handler)(taken->winner);
        }
    }

private:
    std::shared_ptr<HeldWake> slot_;
    std::uint64_t id_;
};

void release_held_wake(std::uint64_t id) noexcept {
    if (auto taken = held_wake_slot->take(id)) {
        taken->registry->post(taken->executor, std::move(taken->handler), taken->winner);
    }
}

void WaiterRegistry::finish(AsyncWaiter& waiter) noexcept {
    std::lock_guard lock(mutex_);
    unlink(waiter);
    const std::size_t winner = waiter.winner();
    if (driven_registry != this) {
        post_now(waiter.executor(), std::move(waiter.handler_), winner);
    } else {
        if (!held_wake_slot) {
            held_wake_slot = std::make_shared<HeldWake>();
        }
        HeldWake& slot = *held_wake_slot;
        const std::uint64_t id = ++held_wake_count;
        std::optional<HeldWake::Taken> displaced;
        {
            std::lock_guard slot_lock(slot.mutex);
            if (slot.id != 0) {
                displaced.emplace();
                displaced->handler.swap(slot.handler);
                displaced->winner = slot.winner;
                displaced->executor = std::move(slot.executor);
            }
            slot.id = id;
            slot.handler.swap(waiter.handler_);
            slot.winner = winner;
            slot.registry = this;
            slot.executor = waiter.executor();
        }
        held_wake_id = id;
        if (displaced) {
            post_now(displaced->executor, std::move(displaced->handler), displaced->winner);
        }
        boost::asio::defer(waiter.executor(), HeldWakeRunner(held_wake_slot, id));
    }
    if (shutting_down_ && head_ == nullptr) {
        drained_.notify_all();
    }
}

WaiterRegistry& registry_of(boost::asio::execution_context& context) {
    if (&context == driven_context) {
        return *driven_registry;
    }
    return boost::asio::use_service<WaiterRegistry>(context);
}

struct CancelWaiter {
    std::shared_ptr<AsyncWaiter> waiter;
    void operator()(boost::asio::cancellation_type) const {
        if (waiter->try_claim(kAborted)) {
            waiter->wake();
        }
    }
};

void AsyncWaiter::start(Handler handler) {
    // Not assigned: Asio 1.81's move assignment copies from an lvalue, which
    // wraps the handler in itself without end.
    handler_.swap(handler);
    if (auto slot = handler_.get_cancellation_slot(); slot.is_connected()) {
        slot.template emplace<CancelWaiter>(CancelWaiter{shared_from_this()});
    }
    if (!registry_.link(*this) && try_claim(kAborted)) {
        // The context is shutting down: the handler is queued and dropped
        // with the rest of its work.
        wake();
    }
}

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
    std::mutex mutex_;
    std::condition_variable woken_signal_;
    bool woken_ = false;
};

}  // namespace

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

boost::asio::awaitable<std::size_t> park(Arming& arming) {
    // Not a coroutine itself: one frame less for every wait.
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::size_t)>(
        [&arming](auto handler) {
            const auto executor = boost::asio::get_associated_executor(handler);
            auto& registry = registry_of(boost::asio::query(executor, boost::asio::execution::context));
            // From the thread's recycled blocks, as Asio allocates its own operations.
            auto waiter =
                std::allocate_shared<AsyncWaiter>(boost::asio::recycling_allocator<AsyncWaiter>(), executor, registry);
            arming.waiter_ = waiter;
            // Its type-erased box comes from the recycled blocks too.
            waiter->start(boost::asio::bind_allocator(boost::asio::recycling_allocator<void>(), std::move(handler)));
            if (!waiter->claimed()) {
                arming.arm(*waiter);
            }
            waiter->armed();
        },
        boost::asio::use_awaitable);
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

bool on_runtime_thread() noexcept { return runtime_thread_depth > 0; }

std::uint64_t held_wake() noexcept { return held_wake_id; }

void release_held_wake_if(std::uint64_t held) noexcept {
    if (held != 0 && held == held_wake_id) {
        held_wake_id = 0;
        release_held_wake(held);
    }
}

RuntimeThreadScope::RuntimeThreadScope(boost::asio::execution_context& context)
    : outer_context_(driven_context), outer_registry_(driven_registry) {
    ++runtime_thread_depth;
    driven_registry = &boost::asio::use_service<WaiterRegistry>(context);
    driven_context = &context;
}

RuntimeThreadScope::~RuntimeThreadScope() {
    --runtime_thread_depth;
    driven_context = outer_context_;
    driven_registry = static_cast<WaiterRegistry*>(outer_registry_);
}

}  // namespace quorel_async::detail
