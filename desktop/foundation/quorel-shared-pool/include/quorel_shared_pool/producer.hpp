#pragma once

// The producer side of the shared buffer pools. A process that writes frames
// or samples takes a buffer from its pool, fills it and sends only the
// buffer's reference; the pool hands a released buffer out again once
// `drop_delay_ms` have passed since its last hand-out and no consumer holds
// its consumer lock, raising the version in its header each time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quorel_named_lock/named_lock.hpp"
#include "quorel_shared_pool/shared_memory.hpp"

namespace quorel_shared_pool {

struct SharedPoolError {
    std::string message;
};

struct SharedPoolConfig {
    // The least time between two hand-outs of one buffer; also how long the
    // pool's end waits when `delayed_drop` is on.
    std::uint64_t drop_delay_ms = 1000;
    // The pool's name; neither ":" nor "_". A buffer's scope is a random
    // part the pool chose, ".", and this: its names cannot be guessed.
    std::string name = "default";
    bool delayed_drop = false;
    // Whether a new buffer's pages are made and mapped at its creation, as
    // suits a producer that writes every byte of it; off where another
    // process (the X server) fills them and this one reads few or none.
    bool populate = true;
};

// One buffer of one producer pool at one hand-out; what travels to consumers.
struct SharedBufferRef {
    std::string scope;
    std::uint64_t size = 0;
    std::uint64_t index = 0;
    std::uint32_t version = 0;

    // Fails when the scope contains ":" or "_".
    static std::expected<SharedBufferRef, SharedPoolError> create(std::string scope, std::uint64_t size,
                                                                  std::uint64_t index, std::uint32_t version);

    // scope "_" size "_" index: the segment is "quorel-shared-pool-<uid>-"
    // and this, the consumer lock `consumer_lock_name` of this.
    std::string buffer_name() const;

    friend bool operator==(const SharedBufferRef&, const SharedBufferRef&) = default;
};

// "quorel-shm-" and the buffer name.
std::string consumer_lock_name(std::string_view buffer_name);

// The buffer's consumer lock; the producer opens it single-threaded, the
// consumer multi-threaded.
std::expected<quorel_named_lock::NamedLock, quorel_named_lock::NamedLockError> consumer_lock(const SharedBufferRef& ref,
                                                                                             bool multithreaded);

namespace detail {
struct ProducerState;
}

// A handed-out buffer, held by one owner at a time; releasing it gives it back
// to its pool. The pool does not clear memory: write every byte a consumer
// reads.
class SharedBuffer {
public:
    SharedBuffer(SharedBuffer&&) noexcept = default;
    SharedBuffer& operator=(SharedBuffer&& other) noexcept;
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;
    ~SharedBuffer();

    const SharedBufferRef& buffer_ref() const { return buffer_ref_; }
    std::span<const std::byte> data() const;
    std::span<std::byte> bytes();
    // The buffer's segment: the version word at offset 0, the data at 4.
    const SharedMemory& memory() const;

private:
    friend class ProducerPool;
    SharedBuffer(SharedBufferRef buffer_ref, BufferMemory memory, std::shared_ptr<detail::ProducerState> pool)
        : buffer_ref_(std::move(buffer_ref)), memory_(std::move(memory)), pool_(std::move(pool)) {}
    void release() noexcept;

    SharedBufferRef buffer_ref_;
    std::optional<BufferMemory> memory_;
    std::shared_ptr<detail::ProducerState> pool_;
};

// A shared handle to one pool; the pool ends when its last handle and its
// last handed-out buffer are gone, and releases every segment then.
class ProducerPool {
public:
    explicit ProducerPool(SharedPoolConfig config);

    // A buffer of exactly `size` data bytes: the lowest-index free buffer of
    // that size that is old enough and not held by a consumer, else a new one.
    std::expected<SharedBuffer, SharedPoolError> allocate(std::uint64_t size) const;
    // The buffer `allocate` would hand out again, or nothing where it would
    // make a new one.
    std::expected<std::optional<SharedBuffer>, SharedPoolError> allocate_free(std::uint64_t size) const;

    // The scope of the buffers it makes from now on.
    std::string scope() const;

private:
    std::expected<std::optional<SharedBuffer>, SharedPoolError> reuse(std::uint64_t size) const;

    std::shared_ptr<detail::ProducerState> state_;
};

}  // namespace quorel_shared_pool
