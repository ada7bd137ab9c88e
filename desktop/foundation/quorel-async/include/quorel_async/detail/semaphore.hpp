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

    class AcquireOp : public WaitNode {
    public:
        using result_type = void;

        AcquireOp(Semaphore& semaphore, std::size_t permits) : semaphore_(&semaphore), permits_(permits) {}
        AcquireOp(AcquireOp&& other) noexcept
            : WaitNode(std::move(other)), semaphore_(other.semaphore_), permits_(std::exchange(other.permits_, 0)) {}
        // Gives back permits that were granted to a wait whose coroutine was
        // destroyed before it could take them.
        ~AcquireOp();

        bool try_now();
        void arm(Waiter& waiter, std::size_t branch);
        void disarm() noexcept;
        void result() && { granted_ = false; }

    private:
        friend class Semaphore;
        Semaphore* semaphore_;
        std::size_t permits_;
        bool armed_ = false;
        bool granted_ = false;
    };

    boost::asio::awaitable<void> acquire(std::size_t permits) { return wait(AcquireOp(*this, permits)); }

private:
    bool grantable(std::size_t permits) const { return waiters_.empty() && permits_ >= permits; }
    // Under the lock: grants the requests at the front that fit.
    void serve();

    std::mutex mutex_;
    std::size_t permits_;
    WaitList waiters_;
};

}  // namespace quorel_async::detail
