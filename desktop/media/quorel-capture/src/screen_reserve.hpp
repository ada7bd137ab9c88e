#pragma once

// The buffers a screen session's pool holds ready for the X server to draw
// frames into.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>

#include "quorel_capture/error.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_capture::linux::capture::screen::session {

// Buffers of the session's pool made before a frame needs them, held until
// the X server has written all their rows. A buffer's first draw makes its
// pages in the server, 35-110 ms for a 4K frame, which the frame's tick and
// the ones after it would otherwise pay; the server does it a band of rows
// at a time instead, between the ticks' draws.
class Reserve {
public:
    explicit Reserve(quorel_shared_pool::ProducerPool pool) : pool_(std::move(pool)) {}

    const quorel_shared_pool::ProducerPool& pool() const { return pool_; }

    // A buffer of `size` bytes for a frame: one the pool hands out again,
    // else the held buffer the server has written most of, else a new one.
    std::expected<quorel_shared_pool::SharedBuffer, CaptureError> take(std::uint64_t size);

    // Makes `count` new buffers of `size` bytes and holds them.
    std::expected<void, CaptureError> hold_new(std::uint64_t size, std::size_t count);

    struct Held {
        quorel_shared_pool::SharedBuffer buffer;
        // Rows the server was asked to write, from the first on.
        std::uint32_t rows_written = 0;
    };
    // The buffer the server writes next, or none when all were let go.
    Held* next() { return held_.empty() ? nullptr : &held_.front(); }
    // Gives the next buffer back to the pool, which hands it out at once.
    void release_next() { held_.pop_front(); }

private:
    quorel_shared_pool::ProducerPool pool_;
    std::deque<Held> held_;
};

}  // namespace quorel_capture::linux::capture::screen::session
