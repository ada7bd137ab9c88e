#pragma once

// The lock of a pool's state. A holder that leaves by an exception (a panic
// on a worker thread) may have left the state half changed, so the lock then
// counts as broken and every later holder is refused.

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace quorel_shared_pool::detail {

class StateLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_ == nullptr) {
                return;
            }
            if (std::uncaught_exceptions() > exceptions_) {
                lock_->broken_ = true;
            }
            lock_->mutex_.unlock();
        }

    private:
        friend class StateLock;
        explicit Guard(StateLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
        StateLock* lock_;
        int exceptions_;
    };

    // The guard, or the text of the broken lock.
    std::expected<Guard, std::string> lock() {
        mutex_.lock();
        if (broken_) {
            mutex_.unlock();
            return std::unexpected(std::string("poisoned lock: another task failed inside"));
        }
        return Guard(this);
    }

private:
    std::mutex mutex_;
    bool broken_ = false;
};

}  // namespace quorel_shared_pool::detail
