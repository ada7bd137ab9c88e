/*
 * Hands out frame buffers from three places in turn, a free pool buffer, the front of the held
 * queue and a fresh allocation, and fills that queue ahead of need.
 */
#include "screen_reserve.hpp"

#include <utility>

namespace quorel_capture::linux::capture::screen::session {

std::expected<quorel_shared_pool::SharedBuffer, CaptureError> Reserve::take(std::uint64_t size) {
    auto free = pool_.allocate_free(size);
    if (!free) {
        return std::unexpected(CaptureError{free.error().message});
    }
    if (*free) {
        return std::move(**free);
    }
    // Looks at the front alone, the buffer the server writes next: when its size differs it stays
    // held, and a new buffer is made.
    if (!held_.empty() && held_.front().buffer.buffer_ref().size == size) {
        quorel_shared_pool::SharedBuffer buffer = std::move(held_.front().buffer);
        held_.pop_front();
        return buffer;
    }
    auto made = pool_.allocate(size);
    if (!made) {
        return std::unexpected(CaptureError{made.error().message});
    }
    return std::move(*made);
}

std::expected<void, CaptureError> Reserve::hold_new(std::uint64_t size, std::size_t count) {
    // Held while the others are made: the pool hands none of them out again.
    for (std::size_t i = 0; i < count; ++i) {
        auto made = pool_.allocate(size);
        if (!made) {
            // The buffers made before this one stay held.
            return std::unexpected(CaptureError{made.error().message});
        }
        held_.push_back(Held{std::move(*made), 0});
    }
    return {};
}

}  // namespace quorel_capture::linux::capture::screen::session
