/*
 * Gives frames one buffer type over three kinds of memory: its own, shared read-only bytes, and a
 * buffer from a shared pool. The factories pick the kind, and the accessors look it up in the
 * variant. Any kind can be read, but writing needs one of the other two than read-only.
 */
#include "quorel_render/frame_buffer.hpp"

#include <type_traits>
#include <utility>

#include "quorel_panic/panic.hpp"

namespace quorel_render {

FrameBuffer FrameBuffer::owned(std::size_t size) {
    // make_unique of an array value-initialises it: zero-filled.
    return FrameBuffer(Owned{std::make_unique<std::byte[]>(size), size});
}

// The memory starts with undefined contents, so the caller must write each byte before reading it.
FrameBuffer FrameBuffer::owned_for_overwrite(std::size_t size) {
    return FrameBuffer(Owned{std::make_unique_for_overwrite<std::byte[]>(size), size});
}

FrameBuffer FrameBuffer::read_only(std::shared_ptr<const std::byte[]> bytes, std::size_t size) {
    return FrameBuffer(ReadOnly{std::move(bytes), size});
}

FrameBuffer FrameBuffer::pooled(quorel_shared_pool::SharedBuffer buffer) {
    return FrameBuffer(Storage(std::in_place_type<quorel_shared_pool::SharedBuffer>, std::move(buffer)));
}

// The variant's index is cast directly, so the enum must list its values in the order of the
// variant's alternatives.
FrameBufferStorage FrameBuffer::storage() const { return static_cast<FrameBufferStorage>(storage_.index()); }

std::span<const std::byte> FrameBuffer::data() const {
    return std::visit(
        [](const auto& storage) -> std::span<const std::byte> {
            if constexpr (std::is_same_v<std::decay_t<decltype(storage)>, quorel_shared_pool::SharedBuffer>) {
                return storage.data();
            } else {
                return {storage.bytes.get(), storage.size};
            }
        },
        storage_);
}

// Asking for writable bytes of a read-only buffer panics, since others may share them; check
// storage() first where the kind is not known.
std::span<std::byte> FrameBuffer::bytes() {
    if (auto* owned = std::get_if<Owned>(&storage_)) {
        return {owned->bytes.get(), owned->size};
    }
    if (auto* pooled = std::get_if<quorel_shared_pool::SharedBuffer>(&storage_)) {
        return pooled->bytes();
    }
    quorel_panic::panic("A read-only frame buffer has no writable memory");
}

// Only pooled memory has a reference to hand out; the other kinds give nullopt.
std::optional<quorel_shared_pool::SharedBufferRef> FrameBuffer::shared_ref() const {
    if (const auto* pooled = std::get_if<quorel_shared_pool::SharedBuffer>(&storage_)) {
        return pooled->buffer_ref();
    }
    return std::nullopt;
}

}  // namespace quorel_render
