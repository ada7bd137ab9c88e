#pragma once

// A broadcast: every receiver gets a copy of every value sent after it
// subscribed. The channel keeps the newest `capacity` values (the capacity is
// rounded up to a power of two) and never makes a sender wait: a receiver
// that falls further behind loses the oldest values, learns how many it lost
// (`RecvError::Kind::Lagged`) and continues with the oldest value kept. A send
// with no receiver fails and gives the value back; receivers see the end
// (`RecvError::Kind::Closed`) once every sender is gone and they have taken
// what was kept for them.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/detail/counted_sender.hpp"
#include "quorel_async/detail/wait.hpp"
#include "quorel_async/errors.hpp"

namespace quorel_async::broadcast {

struct RecvError {
    enum class Kind { Lagged, Closed };
    Kind kind;
    // The number of values this receiver lost, for `Lagged`.
    std::uint64_t skipped = 0;

    std::string message() const {
        return kind == Kind::Lagged ? "channel lagged by " + std::to_string(skipped) : "channel closed";
    }
};

struct TryRecvError {
    enum class Kind { Empty, Lagged, Closed };
    Kind kind;
    std::uint64_t skipped = 0;
};

namespace detail {

using quorel_async::detail::QueuedOp;
using quorel_async::detail::WaitList;
using quorel_async::detail::WaitNode;

template <class T>
class RecvOp;

// Only the channel's maker compiles the waiting receivers' wake-up for its
// value type; the last sender reaches it through the vtable, as mpsc's
// senders do.
using StateBase = quorel_async::detail::SenderCount<std::mutex>;

template <class T>
struct State final : StateBase {
    explicit State(std::size_t capacity) : ring(capacity), mask(capacity - 1) {}

    struct Slot {
        // Receivers that subscribed before the value was sent and have not
        // taken it yet; the last one moves the value out instead of copying.
        std::size_t remaining = 0;
        std::optional<T> value;
    };

    std::vector<Slot> ring;
    const std::uint64_t mask;
    // Position of the next value to send; positions only grow.
    std::uint64_t tail = 0;
    std::size_t receivers = 0;
    WaitList waiters;

    // The rest runs under the lock.

    std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
    bool ready(std::uint64_t next) const { return next != tail || senders == 0; }

    // What the receiver at `next` gets now: nothing while it is up to date
    // and the channel is open.
    std::optional<std::expected<T, RecvError>> poll(std::uint64_t& next) {
        if (next == tail) {
            if (senders == 0) {
                return std::unexpected(RecvError{RecvError::Kind::Closed});
            }
            return std::nullopt;
        }
        if (const std::uint64_t first = oldest(); next < first) {
            const std::uint64_t skipped = first - next;
            next = first;
            return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
        }
        Slot& slot = ring[next++ & mask];
        if (--slot.remaining == 0) {
            std::expected<T, RecvError> value(std::move(*slot.value));
            slot.value.reset();
            return value;
        }
        return std::expected<T, RecvError>(*slot.value);
    }

    void serve_waiters();
    void senders_gone() override { serve_waiters(); }
};

template <class T>
class RecvOp : public QueuedOp<RecvOp<T>> {
public:
    using result_type = std::expected<T, RecvError>;

    RecvOp(std::shared_ptr<State<T>> state, std::uint64_t& next) : state_(std::move(state)), next_(next) {}
    RecvOp(RecvOp&&) noexcept = default;
    ~RecvOp() { this->disarm(); }

    result_type result() && { return std::move(*outcome_); }

    // Under the lock, for a claimed waiting receiver.
    void deliver() { complete(); }

private:
    friend QueuedOp<RecvOp<T>>;
    std::mutex& mutex() { return state_->mutex; }
    WaitList& queue() { return state_->waiters; }
    bool ready() const { return state_->ready(next_); }
    void complete() { outcome_ = state_->poll(next_); }

    std::shared_ptr<State<T>> state_;
    std::uint64_t& next_;
    std::optional<result_type> outcome_;
};

template <class T>
void State<T>::serve_waiters() {
    while (WaitNode* node = waiters.claim_front()) {
        static_cast<RecvOp<T>&>(*node).deliver();
        node->wake();
    }
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender : public quorel_async::detail::CountedSender<detail::State<T>, detail::StateBase> {
public:
    // Returns how many receivers the value went to; fails, giving the value
    // back, when there is none.
    std::expected<std::size_t, SendError<T>> send(T value) const {
        std::optional<T> overwritten;
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) {
            return std::unexpected(SendError<T>{std::move(value)});
        }
        auto& slot = state_->ring[state_->tail & state_->mask];
        overwritten.swap(slot.value);
        slot.value.emplace(std::move(value));
        slot.remaining = state_->receivers;
        ++state_->tail;
        state_->serve_waiters();
        return state_->receivers;
    }

    // A receiver of the values sent from now on.
    Receiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return Receiver<T>(state_, state_->tail);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    using Counted = quorel_async::detail::CountedSender<detail::State<T>, detail::StateBase>;
    explicit Sender(std::shared_ptr<detail::State<T>> state) : Counted(std::move(state)) {}
    using Counted::state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver dropped(std::move(*this));
        state_ = std::move(other.state_);
        next_ = other.next_;
        return *this;
    }
    ~Receiver() {
        if (!state_) {
            return;
        }
        // Values only this receiver still held are destroyed outside the lock.
        std::vector<T> dropped;
        std::lock_guard lock(state_->mutex);
        for (std::uint64_t position = std::max(next_, state_->oldest()); position < state_->tail; ++position) {
            auto& slot = state_->ring[position & state_->mask];
            if (--slot.remaining == 0) {
                dropped.push_back(std::move(*slot.value));
                slot.value.reset();
            }
        }
        --state_->receivers;
    }

    // The next value; `Lagged` with the count of lost values when this
    // receiver fell behind (the next call continues with the oldest value
    // kept); `Closed` once every sender is gone and nothing is left.
    boost::asio::awaitable<std::expected<T, RecvError>> recv() { return quorel_async::detail::wait(recv_op()); }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        auto outcome = state_->poll(next_);
        if (!outcome) {
            return std::unexpected(TryRecvError{TryRecvError::Kind::Empty});
        }
        if (!*outcome) {
            const RecvError& error = outcome->error();
            return std::unexpected(TryRecvError{
                error.kind == RecvError::Kind::Lagged ? TryRecvError::Kind::Lagged : TryRecvError::Kind::Closed,
                error.skipped});
        }
        return std::move(**outcome);
    }

    detail::RecvOp<T> recv_op() { return detail::RecvOp<T>(state_, next_); }

private:
    friend class Sender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}

    std::shared_ptr<detail::State<T>> state_;
    std::uint64_t next_;
};

// The capacity is rounded up to the next power of two; zero is a programming
// error.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    quorel_async::detail::require_capacity(capacity, "broadcast");
    auto state = std::make_shared<detail::State<T>>(std::bit_ceil(capacity));
    Sender<T> sender(state);
    Receiver<T> receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace quorel_async::broadcast
