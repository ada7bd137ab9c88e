#pragma once

#include <cstddef>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/detail/wait.hpp"

namespace quorel_async::detail {

// A first-in-first-out counting semaphore: a request waits behind every
// earlier one even when enough permits for it alone are free, so a writer
// waiting for all permits is not starved by a stream of readers.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : permits_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool try_acquire(std::size_t permits);
    void release(std::size_t permits);

    class AcquireOp : public QueuedOp<AcquireOp> {
    public:
        using result_type = void;

        AcquireOp(Semaphore& semaphore, std::size_t permits) : semaphore_(&semaphore), permits_(permits) {}
        AcquireOp(AcquireOp&& other) noexcept
            : QueuedOp(std::move(other)), semaphore_(other.semaphore_), permits_(std::exchange(other.permits_, 0)) {}
        // Gives back permits that were granted to a wait whose coroutine was
        // destroyed before it could take them.
        ~AcquireOp();

        // Also lets the requests behind this one through when it leaves the
        // front of the queue.
        void disarm() noexcept;
        void result() && { granted_ = false; }

    private:
        friend class Semaphore;
        friend QueuedOp<AcquireOp>;
        std::mutex& mutex() { return semaphore_->mutex_; }
        WaitList& queue() { return semaphore_->waiters_; }
        bool ready() const { return semaphore_->grantable(permits_); }
        void complete() {
            semaphore_->permits_ -= permits_;
            granted_ = true;
        }

        Semaphore* semaphore_;
        std::size_t permits_;
        bool granted_ = false;
    };

    // Out of line: an inline call of the `wait` coroutine would emit its
    // frame in every file that includes this header.
    boost::asio::awaitable<void> acquire(std::size_t permits);
    // Blocks the calling thread; fatal on a thread that drives a runtime.
    void acquire_blocking(std::size_t permits);

private:
    bool grantable(std::size_t permits) const { return waiters_.empty() && permits_ >= permits; }
    // Under the lock: grants the requests at the front that fit.
    void serve();

    // Tasks and plain threads acquire and release from any thread; the lock
    // guards the permits and the queue of waiters, served first come.
    std::mutex mutex_;
    std::size_t permits_;
    WaitList waiters_;
};

}  // namespace quorel_async::detail
