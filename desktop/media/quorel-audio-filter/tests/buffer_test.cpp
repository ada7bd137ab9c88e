// The re-blocking buffer over a scripted node.

#include <deque>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_audio_filter/buffer.hpp"
#include "quorel_log_testing/capture.hpp"

namespace quorel_audio_filter::buffer {
namespace {

// Gives its blocks in order, each value the frame's position; then `End`.
class ScriptedSource final : public AudioGraphSource {
public:
    struct Block {
        std::int64_t position;
        std::uint64_t frames;
    };

    explicit ScriptedSource(std::deque<Block> blocks) : blocks_(std::move(blocks)) {}

    // Does not rewind: blocks already read stay consumed, so a test that reads again after a seek
    // adds what should come next.
    std::expected<void, Error> seek(std::int64_t) override {
        ++seeks;
        if (fail_seek) {
            return std::unexpected(Error{"seek refused"});
        }
        return {};
    }

    std::expected<ReadOutcome, Error> read(std::uint32_t channels, std::span<float> buffer) override {
        // Counts the reads that give `End` as well, which the expected totals below include.
        ++reads;
        if (blocks_.empty()) {
            return End{};
        }
        const Block block = blocks_.front();
        blocks_.pop_front();
        for (std::uint64_t frame = 0; frame < block.frames; ++frame) {
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                // Both channels of a frame get the same value, so a sample tells which frame it
                // came from.
                buffer[frame * channels + channel] = static_cast<float>(block.position + static_cast<std::int64_t>(frame));
            }
        }
        return Data{block.position, block.frames};
    }

    void add(Block block) { blocks_.push_back(block); }

    int reads = 0;
    int seeks = 0;
    bool fail_seek = false;

private:
    std::deque<Block> blocks_;
};

// The samples a mono read should give from position `from`; whole numbers this small are exact in
// a float, so vectors can be compared for equality.
std::vector<float> counting(std::int64_t from, std::size_t count) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), static_cast<float>(from));
    return values;
}

TEST(AudioFilterBuffer, HandsOutOneLargeBlockOverSeveralReads) {
    auto inner = std::make_shared<ScriptedSource>(std::deque<ScriptedSource::Block>{{0, 4096}, {4096, 4096}});
    AudioFilterBuffer buffer(inner);
    std::vector<float> out(1024);
    for (std::int64_t expected = 0; expected < 4096; expected += 1024) {
        EXPECT_EQ(buffer.read_contiguous(1024, 1, out), ReadOutcome(Data{expected, 1024}));
        EXPECT_EQ(out, counting(expected, 1024));
    }
    // Four reads of 1024 frames drain the 4096 of one block, so the inner node was asked once; the
    // fifth read needs the second block.
    EXPECT_EQ(inner->reads, 1);
    EXPECT_EQ(buffer.read_contiguous(1024, 1, out), ReadOutcome(Data{4096, 1024}));
    EXPECT_EQ(inner->reads, 2);
}

TEST(AudioFilterBuffer, JoinsBlocksAndWarnsWhenTheyDoNotFollowEachOther) {
    // Throws away lines captured earlier, so that the warnings collected below come from this
    // test.
    quorel_log::testing::captured_log().take();
    auto inner = std::make_shared<ScriptedSource>(std::deque<ScriptedSource::Block>{{0, 600}, {600, 600}});
    AudioFilterBuffer buffer(inner);
    std::vector<float> out(1024);
    // Takes all 600 frames of the first block and 424 of the second, which leaves 176 held.
    EXPECT_EQ(buffer.read_contiguous(1024, 1, out), ReadOutcome(Data{0, 1024}));
    EXPECT_EQ(out, counting(0, 1024));
    // The 176 frames left of the second block, then a block that skips ahead;
    // later blocks are measured from the first frame handed out.
    inner->add({1300, 600});
    // No second warning comes from this block: 1024 + 176 + 600 = 1800 is the position expected,
    // although the block before it ran up to 1900.
    inner->add({1800, 600});
    EXPECT_EQ(buffer.read_contiguous(1024, 1, out), ReadOutcome(Data{1024, 1024}));
    EXPECT_EQ(out[175], 1199.0F);
    EXPECT_EQ(out[176], 1300.0F);

    std::vector<std::string> warnings;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        if (line.level == quorel_log::Level::Warn) {
            EXPECT_EQ(line.target, "quorel_audio_filter::buffer");
            warnings.push_back(line.message);
        }
    }
    EXPECT_EQ(warnings, std::vector<std::string>{"Buffered audio is not contiguous. Expected 1200 but got 1300"});
}

TEST(AudioFilterBuffer, EndsAfterAShortReadUntilSought) {
    auto inner = std::make_shared<ScriptedSource>(std::deque<ScriptedSource::Block>{{0, 300}});
    AudioFilterBuffer buffer(inner);
    std::vector<float> out(480);
    EXPECT_EQ(buffer.read_contiguous(480, 1, out), ReadOutcome(Data{0, 300}));
    // One read gave the 300 frames and one the end; the call after that is answered from the
    // remembered end, so the count stays at 2.
    EXPECT_EQ(inner->reads, 2);
    EXPECT_EQ(buffer.read_contiguous(480, 1, out), ReadOutcome(End{}));
    EXPECT_EQ(inner->reads, 2);

    inner->add({0, 300});
    ASSERT_TRUE(buffer.seek(0));
    EXPECT_EQ(buffer.read_contiguous(480, 1, out), ReadOutcome(Data{0, 300}));
    // The seek cleared the end, so the inner node is asked twice more: for the added block and for
    // the end after it.
    EXPECT_EQ(inner->reads, 4);
}

TEST(AudioFilterBuffer, RefusesADestinationTooSmallEvenAfterTheEnd) {
    auto inner = std::make_shared<ScriptedSource>(std::deque<ScriptedSource::Block>{});
    AudioFilterBuffer buffer(inner);
    std::vector<float> out(2000);
    // 1024 stereo frames need 2048 values and there are 2000, while the 1000 frames asked for
    // below fit exactly.
    const std::string message = "Buffer is too small. Requested 1024 samples, but buffer only has size 2000";
    EXPECT_EQ(buffer.read_contiguous(1024, 2, out).error().message, message);
    EXPECT_EQ(inner->reads, 0);
    EXPECT_EQ(buffer.read_contiguous(1000, 2, out), ReadOutcome(End{}));
    // The size is checked before the end, so the error comes back even though the previous call
    // reached the end.
    EXPECT_EQ(buffer.read_contiguous(1024, 2, out).error().message, message);
}

TEST(AudioFilterBuffer, AFailedSeekKeepsTheHeldBlockAndTheEnd) {
    auto inner = std::make_shared<ScriptedSource>(std::deque<ScriptedSource::Block>{{0, 2048}});
    AudioFilterBuffer buffer(inner);
    std::vector<float> out(2048);
    ASSERT_EQ(buffer.read_contiguous(1024, 1, out), ReadOutcome(Data{0, 1024}));
    inner->fail_seek = true;
    EXPECT_EQ(buffer.seek(0).error().message, "seek refused");
    // The second half of the held 2048 frames, still there after the refused seek and served
    // without a new read.
    EXPECT_EQ(buffer.read_contiguous(1024, 1, out), ReadOutcome(Data{1024, 1024}));
    EXPECT_EQ(buffer.read_contiguous(1024, 1, out), ReadOutcome(End{}));
    EXPECT_FALSE(buffer.seek(0));
    EXPECT_EQ(buffer.read_contiguous(1024, 1, out), ReadOutcome(End{}));
    // One read for the block and one for its end; the refused seek did not clear the end, so the
    // last call added none.
    EXPECT_EQ(inner->reads, 2);
}

TEST(AudioFilterBuffer, ServesStereoFramesWithBothChannels) {
    // 2048 stereo frames are 4096 values, exactly the largest block the buffer accepts.
    auto inner = std::make_shared<ScriptedSource>(std::deque<ScriptedSource::Block>{{10, 2048}});
    AudioFilterBuffer buffer(inner);
    std::vector<float> out(2048);
    EXPECT_EQ(buffer.read_contiguous(1024, 2, out), ReadOutcome(Data{10, 1024}));
    EXPECT_EQ(out[0], 10.0F);
    EXPECT_EQ(out[1], 10.0F);
    // Index 2047 is the second channel of frame 1023, and 10 + 1023 = 1033.
    EXPECT_EQ(out[2047], 1033.0F);
}

}  // namespace
}  // namespace quorel_audio_filter::buffer
