#pragma once

// A send that may wait its turn among a channel's waiting senders: it holds
// its value until a slot takes it (`hand_over`); a value still held when it
// ends is the channel's to give back or drop. The derived operation names the
// lock, the queue of waiting senders and when a slot is free, as any
// `QueuedOp` does; `State` is shared (`std::enable_shared_from_this`).

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "quorel_async/detail/wait.hpp"

namespace quorel_async::detail {

template <class Derived, class State, class T>
class QueuedSend : public QueuedOp<Derived> {
public:
    // A waiting send keeps the state alive, whatever becomes of its sender.
    void arm(Waiter& waiter, std::size_t branch) {
        owner_ = state_->shared_from_this();
        QueuedOp<Derived>::arm(waiter, branch);
    }

    // Under the lock, for a claimed waiting sender that got room.
    T hand_over() {
        T value = std::move(*value_);
        value_.reset();
        return value;
    }

protected:
    // Borrows the state from the sender: a send that completes at once never
    // touches its owner count.
    QueuedSend(State& state, T value) : state_(&state), value_(std::move(value)) {}
    QueuedSend(QueuedSend&&) noexcept = default;
    ~QueuedSend() = default;

    State* state_;
    std::shared_ptr<State> owner_;
    std::optional<T> value_;
};

}  // namespace quorel_async::detail
