#pragma once

// Multi-producer, single-consumer queues.
//
// `channel<T>(capacity)` is bounded: `send` waits for room, `try_send` says
// whether the queue was full or closed and gives the value back, and waiting
// senders get room in the order they started to wait. The receiver sees the
// end (`std::nullopt`) only once every sender is gone and every queued value
// has been taken. Once the receiver is dropped (or closed), sends fail with
// "channel closed" and hand their value back. `unbounded_channel<T>()` is
// the same without a bound; its `send` never waits. `recv_many` takes what
// is queued in one go, for consumers that handle values faster than they
// come.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/detail/counted_sender.hpp"
#include "quorel_async/detail/queued_send.hpp"
#include "quorel_async/detail/wait.hpp"
#include "quorel_async/errors.hpp"

namespace quorel_async::mpsc {
namespace detail {

using quorel_async::detail::QueuedOp;
using quorel_async::detail::WaitList;
using quorel_async::detail::WaitNode;

// A mutex that spins a little before it sleeps. Sender and receiver hold
// the channel's lock only for a few instructions but meet on it all the
// time; a plain mutex then puts the loser to sleep and the holder pays a
// system call to wake it, for a lock free again moments later. Inline, since
// every send takes it: unlocked, taking and letting go are one atomic
// instruction each, without a call into the C library's mutex.
class SpinningMutex {
public:
    SpinningMutex() = default;
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;

    void lock() {
        if (!try_lock()) {
            lock_contended();
        }
    }
    bool try_lock() {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kSleeping) {
            state_.notify_one();
        }
    }

private:
    // Locked and someone may sleep on it: the unlock wakes one.
    enum : int { kFree, kLocked, kSleeping };
    static constexpr int kSpins = 100;

    // Looks at the word less and less often while it spins: each look takes
    // the line from the holder, which is about to write it.
    void lock_contended() {
        int spun = 0;
        for (int pauses = 1; spun + pauses < kSpins; pauses *= 2) {
            for (int i = 0; i < pauses; ++i) {
                __builtin_ia32_pause();
            }
            spun += pauses;
            if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) {
                return;
            }
        }
        while (state_.exchange(kSleeping, std::memory_order_acquire) != kFree) {
            state_.wait(kSleeping, std::memory_order_relaxed);
        }
    }

    std::atomic<int> state_{kFree};
};

template <class T>
class SendOp;
template <class T>
class RecvOp;

// Every holder of an actor's handle copies and drops senders, but only the
// channel's maker compiles the queue's code for its value type, which the
// last sender's wake-up of the receiver reaches through the vtable.
using StateBase = quorel_async::detail::SenderCount<SpinningMutex>;

template <class T>
struct State final : StateBase, std::enable_shared_from_this<State<T>> {
    explicit State(std::size_t capacity) : capacity(capacity) {}

    std::deque<T> buffer;
    const std::size_t capacity;
    // Written under the lock; a batch receiver reads it without the lock
    // (see `gather`), on a line of its own: each of its reads takes the
    // line from the sender that writes it next.
    alignas(64) std::atomic<std::size_t> entered{0};
    // The receiver is gone or closed its side: sends fail, the queue drains.
    alignas(64) bool closed = false;
    WaitList send_waiters;
    WaitList recv_waiters;

    // No fewer than the values the receiver still holds from its last take:
    // set with `held` at the take and lowered only to what `held` then reads.
    // While the queue plus this bound leaves room, a send need not read
    // `held`, whose line the receiver writes for every value it hands out.
    // A waiting sender's re-check still sees the room either way: certain
    // room by the bound, or `held` read after its flag was raised.
    std::size_t held_bound = 0;

    // The receiver takes the whole queue in one lock and hands the values
    // out without it; they count against the capacity until handed out, so
    // room appears one value at a time as before. Only the receiving side
    // touches `taken`; these sit apart from what senders touch on each send.
    alignas(64) std::deque<T> taken;
    // How many values left the queue for the receiver. Written under the
    // lock by the receiving side, or for it while it waits.
    std::size_t received = 0;

    std::atomic<std::size_t> held{0};
    // Set under the lock when a sender waits; the receiver, handing out a
    // value without the lock, then takes it to give that sender its room.
    // Sequentially consistent on both sides: either the receiver sees the
    // flag or the sender sees the room.
    std::atomic<bool> senders_waiting{false};

    // Under the lock, unless said otherwise.

    bool below_capacity() {
        if (buffer.size() + held_bound < capacity) {
            return true;
        }
        held_bound = held.load();
        return buffer.size() + held_bound < capacity;
    }
    bool has_room() { return send_waiters.empty() && below_capacity(); }
    bool receivable() const { return !buffer.empty() || senders == 0 || closed; }

    // Takes the next value, or the end when none will come.
    std::optional<T> take() {
        if (buffer.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(buffer.front()));
        buffer.pop_front();
        ++received;
        serve_senders();
        return value;
    }

    // For the receiving side, which handed out all it took: takes the queue
    // and the first of it, or the end when none will come.
    std::optional<T> take_all() {
        if (buffer.empty()) {
            return std::nullopt;
        }
        taken.swap(buffer);
        received += taken.size();
        std::optional<T> value(std::move(taken.front()));
        taken.pop_front();
        held_bound = taken.size();
        held.store(held_bound);
        serve_senders();
        return value;
    }

    // Moves up to `limit` values from the front of `from` to the end of `into`.
    static std::size_t move_front(std::deque<T>& from, std::vector<T>& into, std::size_t limit) {
        const std::size_t n = std::min(limit, from.size());
        const auto end = from.begin() + static_cast<std::ptrdiff_t>(n);
        into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(end));
        from.erase(from.begin(), end);
        return n;
    }

    // Moves up to `limit` queued values into `into`; their room is free at
    // once. Returns how many.
    std::size_t take_many(std::vector<T>& into, std::size_t limit) {
        const std::size_t n = move_front(buffer, into, limit);
        if (n != 0) {
            received += n;
            serve_senders();
        }
        return n;
    }

    // For the receiving side, without the lock: the next value it took.
    std::optional<T> take_taken() {
        if (taken.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(taken.front()));
        taken.pop_front();
        handed_out(1);
        return value;
    }

    // The same for up to `limit` values.
    std::size_t take_taken(std::vector<T>& into, std::size_t limit) {
        const std::size_t n = move_front(taken, into, limit);
        if (n != 0) {
            handed_out(n);
        }
        return n;
    }

    // For a batch receiver, without the lock: while fewer than `want` values
    // are queued and senders keep adding, spins for a moment. Taking them
    // one by one as they come would have receiver and senders meet on the
    // lock for every value, or wait and wake each other for a few.
    // At most half the capacity: a sender that fills the rest would wait.
    void gather(std::size_t want) {
        if (taken.empty()) {
            want = std::min(want, std::max<std::size_t>(capacity / 2, 1));
            quorel_async::detail::spin_while_growing(entered, received + want, kGatherPause, kGatherAtMost);
        }
    }

    // Longer than a sender takes for a few sends; at most about what a wait
    // and its wake cost the two workers.
    static constexpr std::chrono::nanoseconds kGatherPause{1000};
    static constexpr std::chrono::nanoseconds kGatherAtMost{5000};

    void handed_out(std::size_t n) {
        held.fetch_sub(n);
        if (senders_waiting.load()) {
            std::lock_guard lock(mutex);
            serve_senders();
        }
    }

    void push(T value) {
        // A receiver waits only on an empty queue: the value goes straight
        // into its operation, without a pass through the queue.
        if (buffer.empty() && !recv_waiters.empty()) {
            if (WaitNode* node = recv_waiters.claim_front()) {
                count_entered();
                ++received;
                static_cast<RecvOp<T>&>(*node).hand(std::move(value));
                if (!send_waiters.empty() || senders_waiting.load(std::memory_order_relaxed)) {
                    serve_senders();
                }
                node->wake();
                return;
            }
        }
        buffer.push_back(std::move(value));
        count_entered();
        serve_receiver();
    }

    // Takes the lock and pushes `value` when there is room; otherwise it
    // stays with the caller.
    enum class Pushed { Yes, Closed, Full };
    Pushed try_push(T& value) {
        std::lock_guard lock(mutex);
        if (closed) {
            return Pushed::Closed;
        }
        if (!has_room()) {
            return Pushed::Full;
        }
        push(std::move(value));
        return Pushed::Yes;
    }

    void count_entered() { entered.store(entered.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    void senders_gone() override { serve_receiver(); }

    void serve_receiver() {
        if (!receivable()) {
            return;
        }
        if (WaitNode* node = recv_waiters.claim_front()) {
            static_cast<RecvOp<T>&>(*node).serve();
            node->wake();
        }
    }

    void serve_senders() {
        while (!closed && below_capacity()) {
            WaitNode* node = send_waiters.claim_front();
            if (node == nullptr) {
                if (senders_waiting.load(std::memory_order_relaxed)) {
                    senders_waiting.store(false);
                }
                return;
            }
            buffer.push_back(static_cast<SendOp<T>&>(*node).hand_over());
            count_entered();
            node->wake();
        }
    }

    // The receiver is gone: every waiting sender fails with its value.
    void fail_senders() {
        while (WaitNode* node = send_waiters.claim_front()) {
            node->wake();
        }
    }
};

template <class T>
class SendOp : public quorel_async::detail::QueuedSend<SendOp<T>, State<T>, T> {
    using Base = quorel_async::detail::QueuedSend<SendOp<T>, State<T>, T>;

public:
    using result_type = std::expected<void, SendError<T>>;

    SendOp(State<T>& state, T value) : Base(state, std::move(value)) {}
    SendOp(SendOp&&) noexcept = default;
    ~SendOp() { this->disarm(); }

    // Sent when the value is gone, failed when it is still here.
    result_type result() && {
        if (value_) {
            return std::unexpected(SendError<T>{std::move(*value_)});
        }
        return {};
    }

private:
    friend QueuedOp<SendOp<T>>;
    using Base::state_;
    using Base::value_;
    SpinningMutex& mutex() { return state_->mutex; }
    WaitList& queue() { return state_->send_waiters; }
    bool ready() { return state_->closed || state_->has_room(); }
    // The receiver may have handed out a value since `ready` looked.
    void queued() {
        state_->senders_waiting.store(true);
        state_->serve_senders();
    }
    // A closed channel fails the send: the value stays here to be given back.
    void complete() {
        if (!state_->closed) {
            state_->push(this->hand_over());
        }
    }
};

// Receives one value, or with a batch (`into`) up to `limit` values, which
// it appends there.
template <class T>
class RecvOp : public QueuedOp<RecvOp<T>> {
public:
    using result_type = std::optional<T>;

    explicit RecvOp(State<T>& state) : state_(&state) {}
    RecvOp(State<T>& state, std::vector<T>& into, std::size_t limit) : state_(&state), into_(&into), limit_(limit) {}
    RecvOp(RecvOp&&) noexcept = default;
    ~RecvOp() { this->disarm(); }

    // A waiting operation keeps the state alive, whatever becomes of its receiver.
    void arm(quorel_async::detail::Waiter& waiter, std::size_t branch) {
        owner_ = state_->shared_from_this();
        QueuedOp<RecvOp<T>>::arm(waiter, branch);
    }

    // What the receiver took before comes first, without the lock.
    bool try_now() {
        if (into_ != nullptr) {
            if ((count_ = state_->take_taken(*into_, limit_)) != 0) {
                return true;
            }
        } else if ((value_ = state_->take_taken())) {
            return true;
        }
        return QueuedOp<RecvOp<T>>::try_now();
    }

    result_type result() && { return std::move(value_); }
    // For a batch: how many values it appended, 0 for the end.
    std::size_t count() const { return count_; }

    // Under the lock, for the claimed waiting receiver: the value a send
    // hands it, the queue being empty.
    void hand(T value) {
        if (into_ != nullptr) {
            into_->push_back(std::move(value));
            count_ = 1;
        } else {
            value_.emplace(std::move(value));
        }
    }

    // Under the lock, for the claimed waiting receiver: one value, since
    // the queue was empty while it waited.
    void serve() {
        if (into_ != nullptr) {
            count_ = state_->take_many(*into_, limit_);
        } else {
            value_ = state_->take();
        }
    }

private:
    friend QueuedOp<RecvOp<T>>;
    SpinningMutex& mutex() { return state_->mutex; }
    WaitList& queue() { return state_->recv_waiters; }
    bool ready() const { return state_->receivable(); }
    void complete() {
        if (into_ != nullptr) {
            count_ = state_->take_many(*into_, limit_);
        } else {
            value_ = state_->take_all();
        }
    }

    State<T>* state_;
    std::shared_ptr<State<T>> owner_;
    std::optional<T> value_;
    std::vector<T>* into_ = nullptr;
    std::size_t limit_ = 0;
    std::size_t count_ = 0;
};

// The counted sending end shared by both kinds of sender.
template <class T>
class SenderBase : public quorel_async::detail::CountedSender<State<T>, StateBase> {
public:
    // True once the receiver is gone or closed.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // How many values have entered the channel so far: an onlooker that
    // counts what its receiver took knows when none is still on its way.
    std::size_t sent_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->entered.load(std::memory_order_relaxed);
    }

    // Whether a send waits for room: an onlooker knows the sender is held.
    bool has_waiting_senders() const {
        std::lock_guard lock(state_->mutex);
        return !state_->send_waiters.empty();
    }

protected:
    using Counted = quorel_async::detail::CountedSender<State<T>, StateBase>;
    explicit SenderBase(std::shared_ptr<State<T>> state) : Counted(std::move(state)) {}
    using Counted::state_;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender : public detail::SenderBase<T> {
public:
    // Waits for room; fails with "channel closed" when the receiver is gone.
    boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
        return send_to(*this->state_, std::move(value));
    }

    std::expected<void, TrySendError<T>> try_send(T value) const {
        using Pushed = typename detail::State<T>::Pushed;
        switch (this->state_->try_push(value)) {
            case Pushed::Yes: return {};
            case Pushed::Closed:
                return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
            case Pushed::Full: break;
        }
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    }

    // For threads outside the runtime; fatal on a runtime's own thread.
    std::expected<void, SendError<T>> blocking_send(T value) const {
        return quorel_async::detail::wait_blocking(send_op(std::move(value)));
    }

    // A send as a branch of `select`: a send that loses leaves the channel
    // untouched and its value is dropped with the operation.
    detail::SendOp<T> send_op(T value) const { return detail::SendOp<T>(*this->state_, std::move(value)); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    using detail::SenderBase<T>::SenderBase;

    // `send_op` awaited, with the send that finds room (or the channel
    // closed) done in the one lock it looks in: a sender that keeps ahead
    // of its receiver pays for no operation it will not wait in.
    static boost::asio::awaitable<std::expected<void, SendError<T>>> send_to(detail::State<T>& state, T value) {
        namespace qd = quorel_async::detail;
        using Pushed = typename detail::State<T>::Pushed;
        const std::uint64_t held = qd::held_wake();
        const Pushed pushed = state.try_push(value);
        if (pushed != Pushed::Full) {
            qd::release_held_wake_if(held);
            if (pushed == Pushed::Closed) {
                co_return std::unexpected(SendError<T>{std::move(value)});
            }
            co_return std::expected<void, SendError<T>>();
        }
        detail::SendOp<T> op(state, std::move(value));
        {
            // Disarmed when it goes, before the result is read.
            qd::SingleArming<detail::SendOp<T>> arming(op);
            if (co_await qd::park(arming) == qd::kAborted) {
                qd::throw_aborted();
            }
        }
        co_return std::move(op).result();
    }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
public:
    // Never waits; fails with "channel closed" when the receiver is gone.
    std::expected<void, SendError<T>> send(T value) const {
        std::lock_guard lock(this->state_->mutex);
        if (this->state_->closed) {
            return std::unexpected(SendError<T>{std::move(value)});
        }
        this->state_->push(std::move(value));
        return {};
    }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    using detail::SenderBase<T>::SenderBase;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver dropped(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    ~Receiver() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        std::deque<T> taken;
        taken.swap(state_->taken);
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            state_->fail_senders();
            dropped.swap(state_->buffer);
        }
        // Values are destroyed outside the lock: one may hold a sender of
        // this very channel.
    }

    // The next value, or `std::nullopt` once every sender is gone and the
    // queue is empty (or the receiver was closed and the queue is empty).
    boost::asio::awaitable<std::optional<T>> recv() { return receive_one(*state_); }

    // Appends what is queued, up to `limit` values (fatal when 0), to `into`
    // and returns how many; waits when none is queued. 0 is the end, as for
    // `recv`. Their room is free at once. For a consumer that handles values
    // faster than they come: while senders on other workers are adding
    // values, it lets a few gather for a moment (a few microseconds at
    // most) before it takes them or waits.
    boost::asio::awaitable<std::size_t> recv_many(std::vector<T>& into, std::size_t limit) {
        quorel_async::detail::require_batch_limit(limit);
        return receive_batch(into, limit);
    }

    std::expected<T, TryRecvError> try_recv() {
        if (std::optional<T> value = state_->take_taken()) {
            return std::move(*value);
        }
        std::lock_guard lock(state_->mutex);
        if (std::optional<T> value = state_->take_all()) {
            return std::move(*value);
        }
        return std::unexpected(state_->receivable() ? TryRecvError::Closed : TryRecvError::Empty);
    }

    // For threads outside the runtime; fatal on a runtime's own thread.
    std::optional<T> blocking_recv() { return quorel_async::detail::wait_blocking(recv_op()); }

    // A receive as a branch of `select`: one that loses takes nothing.
    detail::RecvOp<T> recv_op() { return detail::RecvOp<T>(*state_); }

    // Refuses further sends (waiting senders fail too) while the values
    // already queued can still be received. A receive already waiting (from
    // another task holding this receiver) gets the end.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->fail_senders();
        state_->serve_receiver();
    }

private:
    // `recv_op` awaited, with the receive that finds a value (or the end)
    // done without building the operation a wait needs.
    static boost::asio::awaitable<std::optional<T>> receive_one(detail::State<T>& state) {
        namespace qd = quorel_async::detail;
        const std::uint64_t held = qd::held_wake();
        if (std::optional<T> value = state.take_taken()) {
            qd::release_held_wake_if(held);
            co_return std::move(value);
        }
        {
            std::unique_lock lock(state.mutex);
            if (state.receivable()) {
                std::optional<T> value = state.take_all();
                lock.unlock();
                qd::release_held_wake_if(held);
                co_return std::move(value);
            }
        }
        detail::RecvOp<T> op(state);
        {
            qd::SingleArming<detail::RecvOp<T>> arming(op);
            if (co_await qd::park(arming) == qd::kAborted) {
                qd::throw_aborted();
            }
        }
        co_return std::move(op).result();
    }

    boost::asio::awaitable<std::size_t> receive_batch(std::vector<T>& into, std::size_t limit) {
        namespace qd = quorel_async::detail;
        detail::RecvOp<T> op(*state_, into, limit);
        const std::uint64_t held = qd::held_wake();
        // A task this one woke and holds back runs here only once it waits,
        // and is likely what sends: no use gathering before that.
        if (held == 0) {
            state_->gather(std::min(limit, kGathered));
        }
        if (op.try_now()) {
            qd::release_held_wake_if(held);
            co_return op.count();
        }
        qd::SingleArming<detail::RecvOp<T>> arming(op);
        if (co_await qd::park(arming) == qd::kAborted) {
            qd::throw_aborted();
        }
        co_return op.count();
    }

    // Enough that the lock is met once for many values.
    static constexpr std::size_t kGathered = 64;

    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::State<T>> state_;
};

// A capacity of zero is a programming error.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    quorel_async::detail::require_capacity(capacity, "mpsc");
    auto state = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::State<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace quorel_async::mpsc
