#pragma once

// A one-shot reply: one value from one sender to one receiver. The receiver
// learns "channel closed" when the sender was dropped without sending; the
// sender gets its value back when the receiver is gone.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/detail/wait.hpp"
#include "quorel_async/errors.hpp"

namespace quorel_async::oneshot {
namespace detail {

using quorel_async::detail::QueuedOp;
using quorel_async::detail::WaitList;
using quorel_async::detail::WaitNode;

// Shared by the one sender and the one receiver, each on any thread; every
// member is under `mutex`.
template <class T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitList waiters;

    // Under the lock.
    bool settled() const { return value.has_value() || !sender_alive; }
    std::expected<T, RecvError> take() {
        if (!value) {
            return std::unexpected(RecvError{});
        }
        std::expected<T, RecvError> taken(std::move(*value));
        value.reset();
        return taken;
    }
    void serve() {
        if (WaitNode* node = waiters.claim_front()) {
            node->wake();
        }
    }
};

template <class T>
class RecvOp : public QueuedOp<RecvOp<T>> {
public:
    using result_type = std::expected<T, RecvError>;

    explicit RecvOp(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
    RecvOp(RecvOp&&) noexcept = default;
    ~RecvOp() { this->disarm(); }

    // The value stays in the state until the winner takes it, so a receive
    // that lost a select leaves it for the next one.
    result_type result() && {
        std::lock_guard lock(state_->mutex);
        return state_->take();
    }

private:
    friend QueuedOp<RecvOp<T>>;
    std::mutex& mutex() { return state_->mutex; }
    WaitList& queue() { return state_->waiters; }
    bool ready() const { return state_->settled(); }
    void complete() {}

    std::shared_ptr<State<T>> state_;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(Sender&&) noexcept = default;
    // The end this one held goes with `other`, as a dropped sender.
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            state_->serve();
        }
    }

    // Consumes the sender; gives the value back when the receiver is gone.
    std::expected<void, SendError<T>> send(T value) && {
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) {
// Optimised, GCC 12 takes the moved value for uninitialised when it is itself
// a `std::expected` of a scalar: a false alarm wherever the send is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
            return std::unexpected(SendError<T>{std::move(value)});
#pragma GCC diagnostic pop
        }
        state->value.emplace(std::move(value));
        state->serve();
        return {};
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() {
        if (!state_) {
            return;
        }
        std::optional<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->value);
    }

    // The value, or "channel closed" when the sender was dropped without one
    // (or the value was already taken).
    boost::asio::awaitable<std::expected<T, RecvError>> recv() { return quorel_async::detail::wait(recv_op()); }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (!state_->settled()) {
            return std::unexpected(TryRecvError::Empty);
        }
        if (auto value = state_->take()) {
            return std::move(*value);
        }
        return std::unexpected(TryRecvError::Closed);
    }

    // For threads outside the runtime; fatal on a runtime's own thread.
    std::expected<T, RecvError> blocking_recv() { return quorel_async::detail::wait_blocking(recv_op()); }

    detail::RecvOp<T> recv_op() { return detail::RecvOp<T>(state_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorel_async::oneshot
