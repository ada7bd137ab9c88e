// The gain stage over a node that fills every value it writes with one level.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_audio_filter_volume/volume.hpp"

namespace quorel_audio_filter_volume {
namespace {

using quorel_audio_filter::Data;
using quorel_audio_filter::End;
using quorel_audio_filter::Error;
using quorel_audio_filter::ReadOutcome;

// Refuses to seek but records the position asked for, so a test can see both that the call arrived
// and that the error came back. A read does not look at the buffer's size, which must be at least
// `frames` x `channels`.
class LevelSource final : public quorel_audio_filter::AudioGraphSource {
public:
    explicit LevelSource(float level) : level_(level) {}

    std::expected<void, Error> seek(std::int64_t position) override {
        sought = position;
        return std::unexpected(Error{"no seeking here"});
    }
    std::expected<ReadOutcome, Error> read(std::uint32_t channels, std::span<float> buffer) override {
        if (ended) {
            return End{};
        }
        std::fill_n(buffer.begin(), frames * channels, level_);
        // The position differs from the default of 0, so a filter that rebuilt the outcome instead
        // of passing it on would fail the comparison.
        return Data{7, frames};
    }

    std::uint64_t frames = 256;
    bool ended = false;
    std::int64_t sought = -1;

private:
    float level_;
};

TEST(VolumeAudioFilter, ScalesByATenthOfTheLevelOutsideThePassBand) {
    struct Case {
        float db;
        float expected;  // from a block of 0.3
    };
    const float untouched = 0.3F;
    // The edge of the band: 0.004 dB is a gain of about 1.00092, inside it, and 0.005 dB about
    // 1.00115, just outside. At -6 dB a division by 20 would give about 0.501 instead of 0.2512.
    for (const Case& c : {Case{0.0F, untouched}, Case{0.004F, untouched}, Case{0.005F, 0.3F * 1.00115F},
                          Case{-10.0F, 0.03F}, Case{-6.0F, 0.3F * 0.2512F}, Case{10.0F, 3.0F}}) {
        SCOPED_TRACE(c.db);
        VolumeAudioFilter volume(std::make_shared<LevelSource>(0.3F));
        volume.set_volume_db(c.db);
        std::vector<float> buffer(512, 0.0F);
        EXPECT_EQ(volume.read(1, buffer), ReadOutcome(Data{7, 256}));
        if (c.expected == untouched) {
            EXPECT_EQ(buffer[0], untouched);  // bit-identical
        } else {
            EXPECT_NEAR(buffer[0], c.expected, 1e-4);
            EXPECT_NE(buffer[0], untouched);
        }
        EXPECT_EQ(buffer[255], buffer[0]);
    }
}

TEST(VolumeAudioFilter, LeavesValuesBeyondTheBlockAndEndsAlone) {
    auto inner = std::make_shared<LevelSource>(1.0F);
    VolumeAudioFilter volume(inner);
    volume.set_volume_db(-10.0F);
    EXPECT_FLOAT_EQ(volume.gain(), 0.1F);
    std::vector<float> buffer(2048, 5.0F);
    EXPECT_EQ(volume.read(2, buffer), ReadOutcome(Data{7, 256}));
    // 256 frames of 2 channels are 512 values: index 511 is the last one scaled, 512 the first
    // left at its old level.
    EXPECT_FLOAT_EQ(buffer[511], 0.1F);
    EXPECT_EQ(buffer[512], 5.0F);

    inner->ended = true;
    std::vector<float> untouched(16, 5.0F);
    EXPECT_EQ(volume.read(1, untouched), ReadOutcome(End{}));
    EXPECT_EQ(untouched, std::vector<float>(16, 5.0F));

    EXPECT_EQ(volume.seek(48000).error().message, "no seeking here");
    EXPECT_EQ(inner->sought, 48000);
}

}  // namespace
}  // namespace quorel_audio_filter_volume
