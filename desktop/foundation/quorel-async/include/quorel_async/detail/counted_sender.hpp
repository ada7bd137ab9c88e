#pragma once

// The sending end every many-sender channel shares: copies count themselves
// in the channel's state and the last one to go tells the state, under its
// lock, that no sender is left. A channel's sender derives from it and adds
// its own sends.
//
// `Counted` is what holds the lock (`mutex`), the count (`senders`, one for
// the sender the channel's maker hands out) and `senders_gone()`. A channel
// that compiles its value type's code in one unit names `SenderCount` there,
// so that copying and dropping senders elsewhere reaches that code through
// the vtable instead of compiling it again; a channel whose receiver only
// polls the count gives `senders_gone()` an empty body.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace quorel_async::detail {

// What a sender touches when it is copied or dropped, whatever the value
// type. Senders and receivers on any threads share it; `mutex` guards the
// count and, in the derived state, everything else.
template <class Mutex>
struct SenderCount {
    Mutex mutex;
    std::size_t senders = 1;

    // Under the lock: every sender is gone.
    virtual void senders_gone() = 0;

protected:
    SenderCount() = default;
    ~SenderCount() = default;
};

template <class State, class Counted = State>
class CountedSender {
public:
    CountedSender(const CountedSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(counted().mutex);
            ++counted().senders;
        }
    }
    CountedSender(CountedSender&&) noexcept = default;
    CountedSender& operator=(CountedSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~CountedSender() {
        if (state_) {
            std::lock_guard lock(counted().mutex);
            if (--counted().senders == 0) {
                counted().senders_gone();
            }
        }
    }

protected:
    explicit CountedSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;

private:
    Counted& counted() const { return *state_; }
};

}  // namespace quorel_async::detail
