// The encoder's refusal of samples whose planes cannot hold their frame: the
// check stands between a sample and FFmpeg, which reads by geometry.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "plane_sample.hpp"
#include "quorel_encode/encoder.hpp"

namespace {

using quorel_sample::VideoSampleFormat;
using quorel_window::tool::PlaneSample;

TEST(VideoEncoding, ASampleShorterThanItsGeometryIsRefusedAndTheFileGoesOn) {
    struct Case {
        VideoSampleFormat format;
        std::vector<std::uint8_t> fill;
    };
    for (const Case& c : {Case{VideoSampleFormat::NV12, {16, 128, 128}}, Case{VideoSampleFormat::BGRA, {0, 0, 255, 255}}}) {
        const std::string name(quorel_sample::video_sample_format_name(c.format));
        SCOPED_TRACE(name);
        const std::filesystem::path path =
            std::filesystem::path(testing::TempDir()) / ("encodertest-" + std::to_string(::getpid()) + "-" + name + ".mp4");
        auto encoder = quorel_encode::create_encoder({.path = path.string(), .video = true, .quality = 0});
        ASSERT_TRUE(encoder) << encoder.error().message;
        const auto at = [](std::shared_ptr<const PlaneSample> sample, std::int64_t millis) {
            return quorel_sample::video::RetimedVideoSample::create(std::move(sample),
                                                                    quorel_time::Time{millis * 1'000'000, 1'000'000'000});
        };
        const auto good = std::make_shared<const PlaneSample>(quorel_window::tool::filled_sample(c.format, 64, 48, c.fill));
        ASSERT_TRUE((*encoder)->encode_video(at(good, 0)));
        // The first plane a row short, as a camera's short buffer would be.
        auto short_frame = quorel_window::tool::filled_sample(c.format, 64, 48, c.fill);
        auto& first = short_frame.planes().front().bytes;
        first.resize(first.size() - short_frame.planes().front().bytes_per_row);
        first.shrink_to_fit();
        const auto refused =
            (*encoder)->encode_video(at(std::make_shared<const PlaneSample>(std::move(short_frame)), 33));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message.starts_with("Refused a video sample: plane 0 of a 64x48 ")) << refused.error().message;
        EXPECT_FALSE(refused.error().file);
        ASSERT_TRUE((*encoder)->encode_video(at(good, 66)));
        const auto finished = (*encoder)->finish();
        EXPECT_TRUE(finished) << finished.error().message;
        std::filesystem::remove(path);
    }
}

}  // namespace
