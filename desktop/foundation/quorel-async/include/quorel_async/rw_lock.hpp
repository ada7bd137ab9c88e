#pragma once

// An asynchronous read-write lock around a value: many readers or one
// writer; requests are served in the order they were made, so a waiting
// writer holds back the readers that come after it. Guards may be held
// across suspension points.

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/detail/semaphore.hpp"

namespace quorel_async {

template <class T>
class RwLock;

namespace detail {

// Readers take one permit each, a writer takes them all.
inline constexpr std::size_t kMaxReaders = std::numeric_limits<std::size_t>::max() >> 3;

template <class T, class Access, std::size_t kPermits>
class RwLockGuard {
public:
    RwLockGuard(RwLockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    RwLockGuard& operator=(RwLockGuard&&) = delete;
    ~RwLockGuard() {
        if (lock_ != nullptr) {
            lock_->semaphore_.release(kPermits);
        }
    }

    Access& operator*() const { return lock_->value_; }
    Access* operator->() const { return &lock_->value_; }

private:
    friend class RwLock<T>;
    explicit RwLockGuard(RwLock<T>& lock) : lock_(&lock) {}
    RwLock<T>* lock_;
};

}  // namespace detail

template <class T>
using ReadGuard = detail::RwLockGuard<T, const T, 1>;
template <class T>
using WriteGuard = detail::RwLockGuard<T, T, detail::kMaxReaders>;

template <class T>
class RwLock {
public:
    template <class... Args>
    explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    boost::asio::awaitable<ReadGuard<T>> read() {
        co_await semaphore_.acquire(1);
        co_return ReadGuard<T>(*this);
    }

    boost::asio::awaitable<WriteGuard<T>> write() {
        co_await semaphore_.acquire(detail::kMaxReaders);
        co_return WriteGuard<T>(*this);
    }

    std::optional<ReadGuard<T>> try_read() {
        if (!semaphore_.try_acquire(1)) {
            return std::nullopt;
        }
        return ReadGuard<T>(*this);
    }

    std::optional<WriteGuard<T>> try_write() {
        if (!semaphore_.try_acquire(detail::kMaxReaders)) {
            return std::nullopt;
        }
        return WriteGuard<T>(*this);
    }

private:
    template <class, class, std::size_t>
    friend class detail::RwLockGuard;
    detail::Semaphore semaphore_{detail::kMaxReaders};
    T value_;
};

}  // namespace quorel_async
