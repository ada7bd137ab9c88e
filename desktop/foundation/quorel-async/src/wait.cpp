#include "quorel_async/detail/wait.hpp"

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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
    void finish(AsyncWaiter& waiter) noexcept {
        std::lock_guard lock(mutex_);
        unlink(waiter);
        const std::size_t winner = waiter.winner();
        boost::asio::post(waiter.executor(), [handler = std::move(waiter.handler_), winner]() mutable {
            std::move(handler)(winner);
        });
        if (shutting_down_ && head_ == nullptr) {
            drained_.notify_all();
        }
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

boost::asio::awaitable<std::size_t> suspend(Arming& arming) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto& registry = registry_of(boost::asio::query(executor, boost::asio::execution::context));
    auto waiter = std::make_shared<AsyncWaiter>(executor, registry);
    arming.waiter_ = waiter;
    const std::size_t winner = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                                    void(std::size_t)>(
        [&](auto handler) {
            waiter->start(std::move(handler));
            if (!waiter->claimed()) {
                arming.arm(*waiter);
            }
            waiter->armed();
        },
        boost::asio::use_awaitable);
    arming.disarm();
    if (winner == kAborted) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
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
