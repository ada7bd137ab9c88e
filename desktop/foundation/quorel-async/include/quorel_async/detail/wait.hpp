#pragma once

// The one waiting mechanism under every primitive of this library.
//
// A suspended operation is a `Waiter`. It waits on one or more branches (one
// for a plain `co_await`, several for `select`); each branch queues a
// `WaitNode` in the primitive it waits on. Exactly one party claims the
// waiter: the primitive that completes one of its branches, an Asio
// cancellation, or the shutdown of its runtime. The primitive claims under its
// own lock and performs the operation for the waiter right there (moves the
// value into the receiver, grants the lock, ...), so a branch that was not
// claimed has taken nothing and a branch that was claimed has lost nothing.
//
// What is not a template is defined in wait.cpp, small functions included:
// unoptimised, an inline function is compiled again in every file that calls
// it, and nearly every file of the program includes this header.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorel_async::detail {

inline constexpr std::size_t kOpen = static_cast<std::size_t>(-1);
// The waiter was cancelled through Asio's cancellation slot.
inline constexpr std::size_t kAborted = static_cast<std::size_t>(-2);

class Waiter {
public:
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // True for the one caller that decides the wait.
    bool try_claim(std::size_t branch) noexcept;
    bool claimed() const noexcept;
    std::size_t winner() const noexcept;

    // Empty for a waiter that blocks a thread.
    const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

    // Resumes the waiting side. Called once, by the party whose claim won,
    // after it stored the branch's result.
    virtual void wake() noexcept = 0;

protected:
    explicit Waiter(boost::asio::any_io_executor&& executor) : executor_(std::move(executor)) {}
    ~Waiter() = default;

private:
    std::atomic<std::size_t> winner_{kOpen};
    boost::asio::any_io_executor executor_;
};

// One branch's place in a primitive's queue; only touched under that
// primitive's lock. Operations derive from it so that the primitive can reach
// the operation's storage.
struct WaitNode {
    WaitNode() noexcept;
    // Operations move only before they are armed; a moved node starts unlinked.
    WaitNode(WaitNode&&) noexcept;
    WaitNode& operator=(WaitNode&&) = delete;

    bool claim() const noexcept;
    void wake() const noexcept;

    WaitNode* prev = nullptr;
    WaitNode* next = nullptr;
    bool linked = false;
    Waiter* waiter = nullptr;
    std::size_t branch = 0;
};

class WaitList {
public:
    WaitList() noexcept;

    bool empty() const noexcept { return head_ == nullptr; }
    WaitNode* front() const noexcept { return head_; }

    void push_back(WaitNode& node, Waiter& waiter, std::size_t branch) noexcept;
    // Does nothing for a node that is not linked.
    void remove(WaitNode& node) noexcept;
    WaitNode* pop_front() noexcept;

    // Pops nodes until one whose waiter it can claim; null when none is left.
    WaitNode* claim_front() noexcept;

private:
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

// The common shape of an operation that waits in one primitive's queue. The
// derived operation provides, all called under the primitive's lock:
// `mutex()`, `queue()`, `ready()` (it can complete now) and `complete()`
// (it completes: takes the value, the permit, ...), and may provide `queued()`,
// run once it waits in the queue. Its destructor must call `disarm()`.
template <class Derived>
class QueuedOp : public WaitNode {
public:
    bool try_now() {
        std::lock_guard lock(self().mutex());
        if (!self().ready()) {
            return false;
        }
        self().complete();
        return true;
    }

    void arm(Waiter& waiter, std::size_t branch) {
        std::lock_guard lock(self().mutex());
        armed_ = true;
        this->waiter = &waiter;
        this->branch = branch;
        if (!self().ready()) {
            self().queue().push_back(*this, waiter, branch);
            if constexpr (requires(Derived& op) { op.queued(); }) {
                self().queued();
            }
        } else if (waiter.try_claim(branch)) {
            self().complete();
            waiter.wake();
        }
    }

    void disarm() noexcept {
        // Won by this branch: the primitive unlinked the node before it
        // claimed the waiter, and the wake that followed published that, so
        // there is nothing to take the lock for.
        if (armed_ && this->waiter->winner() == this->branch) {
            armed_ = false;
        }
        if (armed_) {
            std::lock_guard lock(self().mutex());
            self().queue().remove(*this);
            armed_ = false;
        }
    }

protected:
    QueuedOp() = default;
    QueuedOp(QueuedOp&&) noexcept = default;
    ~QueuedOp() = default;

    bool armed_ = false;

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

// What a wait arms and disarms: one operation or the branches of a select.
// It lives in the frame that owns the operations and keeps the waiter alive
// until the operations are disarmed: a coroutine stack destroyed while it
// waits destroys the inner frames first, and a queued node must never point
// to a freed waiter.
class Arming {
public:
    // Queues the branches, or completes one at once by claiming the waiter.
    virtual void arm(Waiter& waiter) = 0;
    // Leaves every queue still holding a branch; idempotent. The most derived
    // destructor calls it too.
    virtual void disarm() noexcept = 0;

protected:
    Arming() noexcept;
    ~Arming();

private:
    friend struct ParkAccess;
    std::shared_ptr<Waiter> waiter_;
};

// The handler Asio resumes a coroutine with when it awaits an asynchronous
// operation of this signature directly, without a frame for the operation.
using ParkHandler = boost::asio::detail::awaitable_async_op_handler<void(std::size_t), boost::asio::any_io_executor>;

// Arms the waiter of a coroutine that awaits `park`; out of line, since the
// handler's type is always the same.
void start_park(Arming& arming, ParkHandler handler);

// What `park` returns: an asynchronous operation, which a coroutine awaits
// without a coroutine frame of its own.
class Park {
public:
    explicit Park(Arming& arming) noexcept : arming_(&arming) {}

    template <boost::asio::completion_token_for<void(std::size_t)> Token>
    auto operator()(Token&& token) const {
        return boost::asio::async_initiate<Token, void(std::size_t)>(Initiate{arming_}, token);
    }

private:
    struct Initiate {
        Arming* arming;
        void operator()(ParkHandler handler) const { start_park(*arming, std::move(handler)); }
    };
    Arming* arming_;
};

// Suspends the calling coroutine until a branch claims the waiter; returns the
// branch, or throws `operation_aborted` when Asio cancelled the wait. Every
// branch is disarmed before it returns.
boost::asio::awaitable<std::size_t> suspend(Arming& arming);

// The same without a coroutine frame of its own (`co_await park(arming)`):
// gives the branch or `kAborted` and leaves disarming to the caller. Always
// suspends, so it is only for a wait that could not complete at once.
inline Park park(Arming& arming) noexcept { return Park(arming); }
[[noreturn]] void throw_aborted();

// Blocks the calling thread until a branch claims the waiter. Fatal on a
// thread that drives a runtime, where it could never be woken.
std::size_t block(Arming& arming);

// A channel capacity of zero is a programming error (fatal); kept out of line
// so that the channel headers do not pull in the formatting library.
void require_capacity(std::size_t capacity, const char* channel_kind);

// A batch limit of zero is a programming error (fatal).
void require_batch_limit(std::size_t limit);

// Spins while `counter`, which only grows, is below `target` and grows at
// least every `pause`, for at most `for_at_most`. For a wait that threads
// running now are about to end.
void spin_while_growing(const std::atomic<std::size_t>& counter, std::size_t target, std::chrono::nanoseconds pause,
                        std::chrono::nanoseconds for_at_most) noexcept;

// Uniform in [0, n), from a generator of the calling thread.
std::size_t random_index(std::size_t n);

// True on a thread that drives a runtime (a worker, or inside `block_on`).
bool on_runtime_thread() noexcept;

// A worker holds back the last task it woke until the waking task suspends
// (see wait.cpp). `held_wake` names the one held now (0: none); an operation
// that went on without waiting releases the one held before it to another
// worker, since its task keeps running.
std::uint64_t held_wake() noexcept;
void release_held_wake_if(std::uint64_t held) noexcept;

struct ResumeWokenAccess;

// Opened by the completion handler of an I/O operation around resuming the
// task that waited for it. A task woken meanwhile on this thread's context is
// held without queuing its runner and resumed by `resume_held`, called once
// the resumed task has suspended again: a reader that hands a frame to its
// consumer and goes back to its socket then costs no pass through the
// scheduler (where the reactor's poll waits ahead of anything queued), and
// on several workers the consumer runs on the reader's thread. A scope that
// closes without `resume_held` queues what it holds as usual.
class ResumeWokenAfter {
public:
    ResumeWokenAfter() noexcept;
    ~ResumeWokenAfter();
    ResumeWokenAfter(const ResumeWokenAfter&) = delete;
    ResumeWokenAfter& operator=(const ResumeWokenAfter&) = delete;

    void resume_held();

private:
    friend struct ResumeWokenAccess;
    ResumeWokenAfter* outer_;
    void* held_ = nullptr;
    bool open_ = true;
};

// Arms one operation as branch 0.
template <class Op>
class SingleArming final : public Arming {
public:
    explicit SingleArming(Op& op) : op_(op) {}
    ~SingleArming() { op_.disarm(); }
    void arm(Waiter& waiter) override { op_.arm(waiter, 0); }
    void disarm() noexcept override { op_.disarm(); }

private:
    Op& op_;
};

template <class Op>
concept Operation = requires(Op& op, Waiter& waiter, std::size_t branch) {
    typename Op::result_type;
    { op.try_now() } -> std::same_as<bool>;
    op.arm(waiter, branch);
    op.disarm();
    { std::move(op).result() } -> std::same_as<typename Op::result_type>;
};

// Waits for one operation: at once when it can complete, else suspended.
template <Operation Op>
boost::asio::awaitable<typename Op::result_type> wait(Op op) {
    const std::uint64_t held = held_wake();
    if (op.try_now()) {
        release_held_wake_if(held);
    } else {
        // Disarmed when it goes, before the result is read.
        SingleArming<Op> arming(op);
        if (co_await park(arming) == kAborted) {
            throw_aborted();
        }
    }
    co_return std::move(op).result();
}

template <Operation Op>
typename Op::result_type wait_blocking(Op op) {
    if (!op.try_now()) {
        SingleArming<Op> arming(op);
        block(arming);
    }
    return std::move(op).result();
}

}  // namespace quorel_async::detail
