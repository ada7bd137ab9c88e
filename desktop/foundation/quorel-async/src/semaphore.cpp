/*
 * Hands out counted permits under one mutex, serving queued requests strictly from the front.
 * Releasing permits, or a front request giving up, runs the serving loop, which wakes waiters
 * until one does not fit.
 */
#include "quorel_async/detail/semaphore.hpp"

namespace quorel_async::detail {

bool Semaphore::try_acquire(std::size_t permits) {
    std::lock_guard lock(mutex_);
    if (!grantable(permits)) {
        return false;
    }
    permits_ -= permits;
    return true;
}

boost::asio::awaitable<void> Semaphore::acquire(std::size_t permits) { return wait(AcquireOp(*this, permits)); }

void Semaphore::acquire_blocking(std::size_t permits) { wait_blocking(AcquireOp(*this, permits)); }

void Semaphore::release(std::size_t permits) {
    std::lock_guard lock(mutex_);
    permits_ += permits;
    serve();
}

// Both callers already hold `mutex_`.
void Semaphore::serve() {
    while (WaitNode* node = waiters_.front()) {
        auto& op = static_cast<AcquireOp&>(*node);
        // A large request is not overtaken: with 2 permits free and requests for 3 and 1 queued,
        // both wait.
        if (op.permits_ > permits_) {
            return;
        }
        waiters_.pop_front();
        // A waiter that cannot be claimed is dropped without a grant, and the next gets its turn.
        if (node->claim()) {
            op.complete();
            node->wake();
        }
    }
}

Semaphore::AcquireOp::~AcquireOp() {
    disarm();
    // Runs after `disarm` has let go of the mutex, which `release` locks again.
    if (granted_) {
        semaphore_->release(permits_);
    }
}

void Semaphore::AcquireOp::disarm() noexcept {
    if (!armed_) {
        return;
    }
    std::lock_guard lock(semaphore_->mutex_);
    const bool was_first = semaphore_->waiters_.front() == this;
    semaphore_->waiters_.remove(*this);
    armed_ = false;
    // A request that gave up at the front may have held back smaller ones
    // behind it that fit now.
    if (was_first) {
        semaphore_->serve();
    }
}

}  // namespace quorel_async::detail
