#pragma once

// The storage a rendered frame or a mixed audio block is written into: a
// private allocation, bytes shared read-only, or a buffer of a producer pool
// that another process opens by reference.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "quorel_shared_pool/producer.hpp"

namespace quorel_render {

enum class FrameBufferStorage : std::uint8_t { Owned, ReadOnly, Pooled };

class FrameBuffer {
public:
    // Zero-filled.
    static FrameBuffer owned(std::size_t size);
    // Left as the allocator gives it, for a writer that fills every byte.
    static FrameBuffer owned_for_overwrite(std::size_t size);
    static FrameBuffer read_only(std::shared_ptr<const std::byte[]> bytes, std::size_t size);
    // The buffer's data area, after its version header.
    static FrameBuffer pooled(quorel_shared_pool::SharedBuffer buffer);

    FrameBufferStorage storage() const;
    std::span<const std::byte> data() const;
    // Writable memory; asking a read-only buffer for it is a broken invariant.
    std::span<std::byte> bytes();
    // The pool buffer's reference, for pooled storage only.
    std::optional<quorel_shared_pool::SharedBufferRef> shared_ref() const;

private:
    struct Owned {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size = 0;
    };
    struct ReadOnly {
        std::shared_ptr<const std::byte[]> bytes;
        std::size_t size = 0;
    };
    using Storage = std::variant<Owned, ReadOnly, quorel_shared_pool::SharedBuffer>;

    explicit FrameBuffer(Storage storage) : storage_(std::move(storage)) {}

    Storage storage_;
};

}  // namespace quorel_render
