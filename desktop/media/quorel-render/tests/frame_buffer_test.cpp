// The storage forms of rendered frames.

#include "quorel_render/frame_buffer.hpp"

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using quorel_render::FrameBuffer;
using quorel_render::FrameBufferStorage;

// The three storage forms differ in who holds the bytes and whether they may be written.
TEST(FrameBuffer, OwnedReadOnlyAndPooled) {
    FrameBuffer owned = FrameBuffer::owned(16);
    EXPECT_EQ(owned.storage(), FrameBufferStorage::Owned);
    ASSERT_EQ(owned.bytes().size(), 16U);
    for (const std::byte value : owned.data()) {
        EXPECT_EQ(value, std::byte{0});
    }
    // A write through bytes() must show up through data(), so both are views of one block and
    // neither is a copy.
    owned.bytes()[3] = std::byte{7};
    EXPECT_EQ(owned.data()[3], std::byte{7});
    EXPECT_FALSE(owned.shared_ref().has_value());

    std::shared_ptr<std::byte[]> bytes(new std::byte[4]{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}});
    const FrameBuffer read_only = FrameBuffer::read_only(bytes, 4);
    EXPECT_EQ(read_only.storage(), FrameBufferStorage::ReadOnly);
    // Equal pointers show that the read-only form wraps the caller's array without copying it. The
    // length is passed separately because a shared array pointer does not know its own size.
    EXPECT_EQ(read_only.data().data(), bytes.get());
    EXPECT_EQ(read_only.data().size(), 4U);

    // The process id in the name keeps test runs that overlap from meeting in one pool.
    const quorel_shared_pool::ProducerPool pool(
        {.drop_delay_ms = 0, .name = "framebuffer" + std::to_string(getpid()), .delayed_drop = false});
    auto shared = pool.allocate(8192);
    ASSERT_TRUE(shared.has_value()) << shared.error().message;
    FrameBuffer pooled = FrameBuffer::pooled(std::move(*shared));
    EXPECT_EQ(pooled.storage(), FrameBufferStorage::Pooled);
    EXPECT_EQ(pooled.bytes().size(), 8192U);
    ASSERT_TRUE(pooled.shared_ref().has_value());
    EXPECT_EQ(pooled.shared_ref()->size, 8192U);
}

TEST(FrameBufferDeathTest, ReadOnlyBytesAreNeverWritable) {
    FrameBuffer read_only = FrameBuffer::read_only(std::make_shared<std::byte[]>(4), 4);
    // The statement runs in a child process, which must die with this text on its error output.
    EXPECT_DEATH(static_cast<void>(read_only.bytes()), "read-only frame buffer");
}

}  // namespace
