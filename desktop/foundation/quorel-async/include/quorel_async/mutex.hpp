#pragma once

// An asynchronous mutex around a value: waiting suspends the task instead of
// blocking its thread, the lock goes to waiters in the order they asked, and
// a guard may be held across suspension points. Plain threads may take it
// too, blocking.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/detail/semaphore.hpp"

namespace quorel_async {

template <class T>
class Mutex;

template <class T>
class MutexGuard {
public:
    MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    MutexGuard& operator=(MutexGuard&&) = delete;
    ~MutexGuard() {
        if (mutex_ != nullptr) {
            mutex_->semaphore_.release(1);
        }
    }

    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }

private:
    friend class Mutex<T>;
    explicit MutexGuard(Mutex<T>& mutex) : mutex_(&mutex) {}
    Mutex<T>* mutex_;
};

template <class T>
class Mutex {
public:
    template <class... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    boost::asio::awaitable<MutexGuard<T>> lock() {
        co_await semaphore_.acquire(1);
        co_return MutexGuard<T>(*this);
    }

    // For plain threads that share the value with tasks: blocks the thread in
    // the same queue as the tasks' waits. Fatal on a thread that drives a
    // runtime, where the holder it waits for might never run.
    MutexGuard<T> blocking_lock() {
        semaphore_.acquire_blocking(1);
        return MutexGuard<T>(*this);
    }

    std::optional<MutexGuard<T>> try_lock() {
        if (!semaphore_.try_acquire(1)) {
            return std::nullopt;
        }
        return MutexGuard<T>(*this);
    }

private:
    friend class MutexGuard<T>;
    detail::Semaphore semaphore_{1};
    T value_;
};

}  // namespace quorel_async
