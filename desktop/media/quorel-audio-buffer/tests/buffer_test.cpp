// The audio buffer: reads that drain and split 1024-frame blocks, writes that
// build the pipeline once, and a writer task beside a reading thread.

#include <gtest/gtest.h>

#include <thread>

#include "blocks.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_audio_buffer/buffer.hpp"

namespace {

using quorel_audio_buffer::AudioBuffer;
using quorel_audio_buffer::AudioError;
using quorel_audio_buffer_test::ramp;

// Writes from a task, as the sink's writers do.
std::expected<void, AudioError> write(const AudioBuffer& buffer, std::shared_ptr<const quorel_sample::AudioSample> block) {
    auto runtime = quorel_async::Runtime::current_thread("buffer-test");
    return runtime.block_on(buffer.write(std::move(block)));
}

std::size_t read(const AudioBuffer& buffer, std::span<float> target) {
    auto count = buffer.read_blocking(target);
    EXPECT_TRUE(count.has_value()) << count.error().text();
    return count.value_or(0);
}

TEST(AudioBuffer, ReadsBeforeAnyWriteFindNothing) {
    AudioBuffer buffer(48000, 2);
    std::vector<float> target(64, 7.0f);
    EXPECT_EQ(read(buffer, target), 0u);
    EXPECT_EQ(read(buffer, {}), 0u);
    EXPECT_EQ(target, std::vector<float>(64, 7.0f));
}

// One 2048-value block read 882 at a time: 882, 882, then the 284 left,
// each value in its place.
TEST(AudioBuffer, ReadsSplitABlockAndStopWhenTheQueueRunsDry) {
    AudioBuffer buffer(48000, 2);
    ASSERT_TRUE(write(buffer, ramp(48000, 2, 1000)).has_value());
    std::vector<float> target(882, -1.0f);
    // Fewer than 1024 frames queued: nothing to read yet.
    EXPECT_EQ(read(buffer, target), 0u);
    ASSERT_TRUE(write(buffer, ramp(48000, 2, 24, 2000)).has_value());
    std::size_t start = 0;
    for (std::size_t expected : {882u, 882u, 284u}) {
        std::fill(target.begin(), target.end(), -1.0f);
        ASSERT_EQ(read(buffer, target), expected);
        for (std::size_t i = 0; i < expected; ++i) {
            ASSERT_EQ(target[i], static_cast<float>(start + i) / 65536) << start + i;
        }
        // Values beyond the count are left as they were.
        for (std::size_t i = expected; i < target.size(); ++i) {
            ASSERT_EQ(target[i], -1.0f);
        }
        start += expected;
    }
    EXPECT_EQ(read(buffer, target), 0u);
}

// A read that fills exactly at a block's end keeps the next block pending
// from its start; an empty read keeps what is pending, or pulls a block to
// keep it pending.
TEST(AudioBuffer, ExactAndEmptyReadsKeepThePendingBlock) {
    AudioBuffer buffer(48000, 1);
    ASSERT_TRUE(write(buffer, ramp(48000, 1, 3072)).has_value());
    std::vector<float> first(1024);
    EXPECT_EQ(read(buffer, first), 1024u);
    EXPECT_EQ(read(buffer, {}), 0u);
    std::vector<float> rest(4096);
    EXPECT_EQ(read(buffer, rest), 2048u);
    EXPECT_EQ(rest[0], 1024.0f / 65536);
    EXPECT_EQ(rest[2047], 3071.0f / 65536);

    ASSERT_TRUE(write(buffer, ramp(48000, 1, 1024, 5000)).has_value());
    EXPECT_EQ(read(buffer, {}), 0u);
    std::vector<float> one(1);
    EXPECT_EQ(read(buffer, one), 1u);
    EXPECT_EQ(one[0], 5000.0f / 65536);
}

// A writer that runs 3 s ahead of a reader that reads nothing: the queue
// keeps the newest whole blocks within 1.5 s, not the oldest, not all.
TEST(AudioBuffer, TheQueueKeepsAtMostASecondAndAHalfOfTheNewestAudio) {
    AudioBuffer buffer(48000, 1);
    constexpr std::size_t kFrames = 3 * 48000;
    constexpr float kScale = 1.0f / 262144;
    for (std::size_t at = 0; at < kFrames; at += 960) {
        ASSERT_TRUE(write(buffer, ramp(48000, 1, 960, static_cast<float>(at), kScale)).has_value());
    }
    std::vector<float> target(kFrames, -1.0f);
    const std::size_t count = read(buffer, target);
    // 140 whole blocks came out of 3 s; the newest 70 of them fit.
    ASSERT_EQ(count, 70u * 1024u);
    EXPECT_EQ(target[0], 70.0f * 1024 * kScale);
    EXPECT_EQ(target[count - 1], (140.0f * 1024 - 1) * kScale);
}

TEST(AudioBuffer, ABlockOfAnotherFormatIsRefusedAndTheFirstFormatPlaysOn) {
    AudioBuffer buffer(48000, 2);
    ASSERT_TRUE(write(buffer, ramp(48000, 2, 512)).has_value());
    auto refused = write(buffer, ramp(44100, 2, 512));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "unable to resample audio");
    ASSERT_TRUE(write(buffer, ramp(48000, 2, 512, 1024)).has_value());
    std::vector<float> target(2048);
    EXPECT_EQ(read(buffer, target), 2048u);
    EXPECT_EQ(target[2047], 2047.0f / 65536);
}

// A first block that cannot build the pipeline leaves the buffer without
// one; the next block builds it from its own format.
TEST(AudioBuffer, AFailedFirstBuildIsTriedAgainByTheNextWrite) {
    AudioBuffer buffer(44100, 2);
    auto failed = write(buffer, ramp(0, 2, 512));
    ASSERT_FALSE(failed.has_value());
    std::vector<float> target(2048);
    EXPECT_EQ(read(buffer, target), 0u);
    // Mono at 44.1 kHz now, up-mixed to the buffer's stereo.
    ASSERT_TRUE(write(buffer, ramp(44100, 1, 1024)).has_value());
    ASSERT_EQ(read(buffer, target), 2048u);
    EXPECT_NEAR(target[200], target[201], 1e-6);
    EXPECT_GT(std::abs(target[200]), 0.0f);
}

// A writer task on a runtime and a reading thread share the buffer: every
// value arrives once, in order.
TEST(AudioBuffer, AWriterTaskAndAReadingThreadShareTheBuffer) {
    AudioBuffer buffer(48000, 2);
    constexpr std::size_t kBlocks = 200;
    constexpr std::size_t kFrames = 480;
    constexpr std::size_t kValues = kBlocks * kFrames * 2;
    std::vector<float> received;
    std::jthread reader([&buffer, &received] {
        std::vector<float> target(441 * 2);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Whole blocks only: the last 1024-frame block is the last one read.
        while (received.size() < kValues / 2048 * 2048 && std::chrono::steady_clock::now() < deadline) {
            auto count = buffer.read_blocking(target);
            ASSERT_TRUE(count.has_value());
            received.insert(received.end(), target.begin(), target.begin() + static_cast<std::ptrdiff_t>(*count));
            if (*count == 0) {
                std::this_thread::yield();
            }
        }
    });
    auto runtime = quorel_async::Runtime::multi_thread("buffer-writer", 2);
    auto written = runtime.block_on([](AudioBuffer buffer) -> boost::asio::awaitable<bool> {
        for (std::size_t b = 0; b < kBlocks; ++b) {
            if (!(co_await buffer.write(ramp(48000, 2, kFrames, static_cast<float>(b * kFrames * 2), 1.0f / (1 << 24))))) {
                co_return false;
            }
        }
        co_return true;
    }(buffer));
    EXPECT_TRUE(written);
    reader.join();
    ASSERT_EQ(received.size(), kValues / 2048 * 2048);
    for (std::size_t i = 0; i < received.size(); ++i) {
        ASSERT_EQ(received[i], static_cast<float>(i) / (1 << 24)) << i;
    }
}

}  // namespace
