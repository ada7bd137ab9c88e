// The sample interfaces' common bodies and the packets in one process: what
// the tool test across two processes does not reach.

#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_block.hpp"
#include "plane_sample.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model_service_messages.hpp"

namespace {

using quorel_sample::SampleError;
using quorel_sample::VideoSampleFormat;
namespace serialization = quorel_sample::video::serialization;

// NaN is tried first, last and alone, because a comparison written the other way round could let
// it in at just one of these places. An empty block has peak 0.
TEST(AudioSampleTest, PeakIsTheLargestMagnitudeAndPassesOverNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> values;
        float peak;
    };
    for (const Case& c : {Case{{-0.25F, -0.75F, -0.5F}, 0.75F}, Case{{}, 0.0F}, Case{{nan, 0.5F, -0.125F}, 0.5F},
                          Case{{0.25F, nan}, 0.25F}, Case{{nan}, 0.0F}}) {
        SCOPED_TRACE(testing::PrintToString(c.values));
        const auto sample = std::make_shared<const quorel_media_tool::BlockAudioSample>(
            quorel_sample::AudioSampleChannelLayout::mono(), 48000, c.values.size(), quorel_time::Time{}, c.values);
        // Exact comparison is fine here, as the values are sums of powers of two that a float
        // holds exactly.
        EXPECT_EQ(sample->peak(), c.peak);
        // A re-timed block answers the inner values.
        const auto retimed = quorel_sample::audio::RetimedAudioSample::create(sample, {3, 48000});
        EXPECT_EQ(retimed->peak(), c.peak);
        EXPECT_EQ(retimed->time(), (quorel_time::Time{3, 48000}));
        EXPECT_EQ(retimed->samples(), c.values.size());
    }
}

TEST(VideoSampleTest, PrintListsOnePlanePerPlaneOfTheFormat) {
    const quorel_window::tool::PlaneSample bgra =
        quorel_window::tool::filled_sample(VideoSampleFormat::BGRA, 3, 2, {1, 2, 3, 4});
    // Three BGRA pixels make a row of 12 bytes, and two such rows make 24.
    EXPECT_EQ(quorel_sample::print_text(bgra),
              "VideoSample: width=3, height=2, time=Time { value: 0, timescale: 1000000000 }, format=BGRA, "
              "planes=[VideoSamplePlane { data.len(): 24, bytes_per_row: 12 }]");
}

// Pairs frames that just fit with ones that just miss, so that an error of one byte or one row in
// the arithmetic shows up.
TEST(VideoSampleTest, PlanesShorterThanTheFramesRowsAreFound) {
    using quorel_window::tool::OwnedPlane;
    using quorel_window::tool::PlaneSample;
    const auto bytes = [](std::size_t count) { return std::vector<std::uint8_t>(count, 0); };
    struct Case {
        const char* what;
        VideoSampleFormat format;
        std::uint32_t width, height;
        std::vector<OwnedPlane> planes;
        bool whole;
    };
    // For 3x2 BGRA with 16-byte rows the limit is 16 + 12 = 28 bytes, hence the cases at 28 and
    // 27. For 3x3 NV12 the chroma plane needs two rows of 4 bytes, 8 in all, though the frame is
    // only 3 pixels wide.
    const Case cases[] = {
        {"BGRA, padded rows", VideoSampleFormat::BGRA, 3, 2, {{bytes(32), 16}}, true},
        {"BGRA, the last row unpadded", VideoSampleFormat::BGRA, 3, 2, {{bytes(28), 16}}, true},
        {"BGRA, a byte short", VideoSampleFormat::BGRA, 3, 2, {{bytes(27), 16}}, false},
        {"RGBA, rows narrower than the pixels", VideoSampleFormat::RGBA, 3, 2, {{bytes(64), 8}}, false},
        {"BGRA without a plane", VideoSampleFormat::BGRA, 3, 2, {}, false},
        {"NV12, odd size", VideoSampleFormat::NV12, 3, 3, {{bytes(9), 3}, {bytes(8), 4}}, true},
        {"NV12, chroma a row short", VideoSampleFormat::NV12, 3, 3, {{bytes(9), 3}, {bytes(4), 4}}, false},
        {"NV12, chroma rows too narrow", VideoSampleFormat::NV12, 3, 3, {{bytes(9), 3}, {bytes(8), 3}}, false},
        {"NV12 without chroma", VideoSampleFormat::NV12, 2, 2, {{bytes(4), 2}}, false},
        {"NV12, short luma", VideoSampleFormat::NV12, 2, 2, {{bytes(3), 2}, {bytes(2), 2}}, false},
        {"a frame of no pixels needs none", VideoSampleFormat::NV12, 0, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PlaneSample sample(c.format, c.width, c.height, c.planes);
        const auto view = sample.data()->view();
        const auto shortfall = quorel_sample::plane_shortfall(*view, c.width, c.height);
        // Prints the shortfall when a frame that should fit is refused.
        EXPECT_EQ(!shortfall.has_value(), c.whole) << shortfall.value_or("");
    }
    // A height near 2^32 is counted in 64 bits, not wrapped.
    const PlaneSample tall(VideoSampleFormat::BGRA, 1, 0x40000001u, {{bytes(16), 4}});
    // The frame needs 4 * 0x40000001 = 4294967300 bytes. In 32 bits that would wrap to 4, and the
    // 16-byte plane would pass.
    EXPECT_TRUE(quorel_sample::plane_shortfall(*tall.data()->view(), 1, 0x40000001u));
}

// Gives the tests a fresh pool name and a small frame to send.
class SerializationTest : public testing::Test {
protected:
    // The process id keeps test runs going on at the same time apart, and the counter keeps the
    // pools within one run apart.
    std::string scope() const {
        // Static because GoogleTest builds a new fixture object for each test; a plain member
        // would start again from 0 and repeat names.
        static int counter = 0;
        return "sampletest" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
    }
    // Four luma bytes and one chroma pair, 6 bytes in all. The out-of-bounds test relies on that
    // size.
    static std::shared_ptr<const quorel_sample::VideoSample> nv12() {
        return std::make_shared<const quorel_window::tool::PlaneSample>(
            quorel_window::tool::filled_sample(VideoSampleFormat::NV12, 2, 2, {16, 128, 128}));
    }
};

TEST_F(SerializationTest, CopyingASharedSampleReturnsItAsItIs) {
    const quorel_shared_pool::ProducerPool pool(quorel_shared_pool::SharedPoolConfig{.name = scope()});
    const auto shared = serialization::copy_into_shared_buffer(nv12(), pool).value();
    const auto again = serialization::copy_into_shared_buffer(shared, pool).value();
    // Compares the pointers, not the contents: a second copy with equal pixels would fail here.
    EXPECT_EQ(again.get(), shared.get());
}

TEST_F(SerializationTest, ADroppedSampleLetsItsBufferBeOpenedAgain) {
    const quorel_shared_pool::ProducerPool pool(quorel_shared_pool::SharedPoolConfig{.name = scope()});
    const auto shared = serialization::copy_into_shared_buffer(nv12(), pool).value();
    const quorel_store::VideoSamplePacket packet = serialization::serialize(*shared);
    const quorel_shared_pool::ConsumerPool consumer;
    auto first = serialization::deserialize(packet, consumer);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // `first` still holds the buffer, so a second open of the same packet gets the pool's error,
    // not "not found".
    EXPECT_EQ(serialization::deserialize(packet, consumer).error().kind, SampleError::Kind::Pool);
    // Drops the only pointer to the first sample, and with it the view that kept the buffer in
    // use. Without this the next `deserialize` would fail like the one before.
    first->reset();
    auto second = serialization::deserialize(packet, consumer);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    // The text covers size, time, format and plane lengths, but not the pixels.
    EXPECT_EQ(quorel_sample::print_text(**second), quorel_sample::print_text(*shared));
}

TEST_F(SerializationTest, APacketOfAReusedBufferIsStale) {
    // With no drop delay, the buffer can be taken again as soon as the sample is gone.
    const quorel_shared_pool::ProducerPool pool(
        quorel_shared_pool::SharedPoolConfig{.drop_delay_ms = 0, .name = scope()});
    auto shared = serialization::copy_into_shared_buffer(nv12(), pool).value();
    const quorel_store::VideoSamplePacket packet = serialization::serialize(*shared);
    // Must come after `serialize`, which reads the sample, and before the next copy, which is
    // meant to get this same buffer.
    shared.reset();
    const auto reused = serialization::copy_into_shared_buffer(nv12(), pool).value();
    // Checks the premise: unless the buffer was reused and its version moved on, the packet would
    // not be stale and the rest would prove nothing.
    ASSERT_EQ(reused->data()->shared()->shared_ref.version, 1U);
    const auto stale = serialization::deserialize(packet, quorel_shared_pool::ConsumerPool());
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind, SampleError::Kind::SharedBufferNotFound);
    EXPECT_EQ(stale.error().message, "Shared buffer not found");
}

TEST_F(SerializationTest, PlanesPastTheBufferAreRefusedBeforeTheBufferIsOpened) {
    const quorel_shared_pool::ProducerPool pool(quorel_shared_pool::SharedPoolConfig{.name = scope()});
    const auto shared = serialization::copy_into_shared_buffer(nv12(), pool).value();
    const quorel_store::VideoSamplePacket packet = serialization::serialize(*shared);
    struct Case {
        std::uint32_t offset;
        std::uint32_t size;
    };
    // The buffer holds 6 bytes; the last case's end overflows 32 bits.
    for (const Case& c : {Case{4, 3}, Case{7, 0}, Case{0xFFFFFFFFU, 2}}) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.size));
        // Each case spoils its own copy, so `packet` stays good for the last check.
        quorel_store::VideoSamplePacket bad = packet;
        // Changes the chroma plane and leaves plane 0 valid, so the check has to go on past the
        // first descriptor.
        auto& plane = bad.data.get_if<quorel_store::VideoSamplePacketData::Shared>()->planes[1];
        plane.offset = c.offset;
        plane.size = c.size;
        const auto refused = serialization::deserialize(bad, quorel_shared_pool::ConsumerPool());
        ASSERT_FALSE(refused.has_value());
        // The kind tells the two failures apart: a packet that got as far as a failed open would
        // report `Pool` or `SharedBufferNotFound`.
        EXPECT_EQ(refused.error().kind, SampleError::Kind::PlaneOutOfBounds);
        EXPECT_EQ(refused.error().message, "Shared buffer plane out of bounds");
    }
    // Nothing was left open: the good packet still opens.
    EXPECT_TRUE(serialization::deserialize(packet, quorel_shared_pool::ConsumerPool()).has_value());
}

TEST_F(SerializationTest, AnOwnedPacketWithoutPlanesGivesASampleWithoutPlanes) {
    quorel_store::VideoSamplePacket packet{.width = 4, .height = 4, .time = {1, 2}};
    packet.data = quorel_store::VideoSamplePacketData::Owned{quorel_store::VideoSampleFormat::RGBA, {}};
    // The pool is there only to fill the parameter; an owned packet opens no buffer.
    const auto sample = serialization::deserialize(packet, quorel_shared_pool::ConsumerPool()).value();
    const auto data = sample->data();
    EXPECT_FALSE(data->shared().has_value());
    EXPECT_EQ(data->view()->format(), VideoSampleFormat::RGBA);
    EXPECT_TRUE(data->view()->planes().empty());
    // The round trip has to keep size, time and format, and stay `Owned` even with no planes to
    // carry.
    EXPECT_EQ(serialization::serialize(*sample), packet);
}

}  // namespace
