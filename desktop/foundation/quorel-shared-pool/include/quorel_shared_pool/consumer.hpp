#pragma once

// The consumer side of the shared buffer pools. A reference received from a
// producer opens as a view that holds the buffer's consumer lock, so the
// producer cannot hand the buffer out again while the view lives. Mappings
// stay cached after their view ends; `gc` closes those idle for over 1000 ms.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "quorel_named_lock/named_lock.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_shared_pool/shared_memory.hpp"

namespace quorel_shared_pool {

namespace detail {
struct ConsumerState;
}

// An open buffer, held by one owner at a time; it may be released on any
// thread. Releasing it returns the mapping to the pool, then the lock.
class SharedBufferView {
public:
    SharedBufferView(SharedBufferView&&) noexcept = default;
    SharedBufferView& operator=(SharedBufferView&&) = delete;
    SharedBufferView(const SharedBufferView&) = delete;
    SharedBufferView& operator=(const SharedBufferView&) = delete;
    ~SharedBufferView();

    const SharedBufferRef& buffer_ref() const { return buffer_ref_; }
    // The `size` data bytes after the version word, for reading only.
    std::span<const std::byte> bytes() const;
    // Whether the header still holds the view's version; a reader that copied
    // the bytes out checks it afterwards to know that the copy is whole.
    bool still_current() const;

private:
    friend class ConsumerPool;
    SharedBufferView(SharedBufferRef buffer_ref, BufferMemory memory, quorel_named_lock::NamedLockGuard guard,
                     std::shared_ptr<detail::ConsumerState> pool)
        : buffer_ref_(std::move(buffer_ref)),
          memory_(std::move(memory)),
          guard_(std::move(guard)),
          pool_(std::move(pool)) {}

    SharedBufferRef buffer_ref_;
    std::optional<BufferMemory> memory_;
    std::optional<quorel_named_lock::NamedLockGuard> guard_;
    std::shared_ptr<detail::ConsumerState> pool_;
};

// A shared handle to one cache of mappings, keyed by scope, size and index.
class ConsumerPool {
public:
    ConsumerPool();

    // A view; nothing when the buffer holds another version now or its
    // segment cannot be opened (logged); an error when this process already
    // views the buffer, another process holds its consumer lock, or the
    // cache lock is broken.
    std::expected<std::optional<SharedBufferView>, SharedPoolError> open(const SharedBufferRef& ref) const;

    // Closes the mappings whose last view ended more than 1000 ms before.
    std::expected<void, SharedPoolError> gc() const;
    std::expected<void, SharedPoolError> gc_at(std::chrono::steady_clock::time_point now) const;

private:
    std::shared_ptr<detail::ConsumerState> state_;
};

}  // namespace quorel_shared_pool
