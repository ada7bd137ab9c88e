// Thumbnails of samples made in memory: the box's arithmetic, the channel
// order of BGRA and RGBA, and the formats refused.

#include "quorel_thumbnail/thumbnail.hpp"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "plane_sample.hpp"

namespace {

using quorel_sample::VideoSampleFormat;
using quorel_thumbnail::fitted_size;

std::shared_ptr<const quorel_sample::VideoSample> solid(VideoSampleFormat format, std::uint32_t width,
                                                        std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    }
    return std::make_shared<const quorel_window::tool::PlaneSample>(
        format, width, height, std::vector<quorel_window::tool::OwnedPlane>{{std::move(bytes), width * 4}});
}

TEST(Thumbnail, TheFrameFitsTheBoxKeepingItsProportions) {
    EXPECT_EQ(fitted_size(120, 67, 200, 200), std::pair(200U, 112U));
    EXPECT_EQ(fitted_size(67, 120, 200, 200), std::pair(112U, 200U));
    EXPECT_EQ(fitted_size(64, 64, 200, 200), std::pair(200U, 200U));
    EXPECT_EQ(fitted_size(100, 50, 200, 200), std::pair(200U, 100U));
    // Exactly the box's aspect: the height is the box's.
    EXPECT_EQ(fitted_size(400, 200, 300, 150), std::pair(300U, 150U));
}

TEST(Thumbnail, BgraAndRgbaGiveTheSameColours) {
    for (const auto& [format, pixel] :
         {std::pair(VideoSampleFormat::RGBA, std::array<std::uint8_t, 4>{200, 40, 10, 255}),
          std::pair(VideoSampleFormat::BGRA, std::array<std::uint8_t, 4>{10, 40, 200, 0})}) {
        const auto thumbnail = quorel_thumbnail::from_sample(solid(format, 32, 16, pixel), 200, 200);
        ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error().message;
        EXPECT_EQ(thumbnail->format, quorel_store::ThumbnailFormat::Jpeg);
        EXPECT_EQ(std::pair(thumbnail->width, thumbnail->height), std::pair(200U, 100U));
        tjhandle decompressor = tjInitDecompress();
        std::vector<std::uint8_t> rgb(200 * 100 * 3);
        ASSERT_EQ(tjDecompress2(decompressor, thumbnail->bytes.data(), thumbnail->bytes.size(), rgb.data(), 200, 0, 100,
                                TJPF_RGB, 0),
                  0);
        tjDestroy(decompressor);
        EXPECT_NEAR(rgb[150 * 50 + 0], 200, 6);
        EXPECT_NEAR(rgb[150 * 50 + 1], 40, 6);
        EXPECT_NEAR(rgb[150 * 50 + 2], 10, 6);
    }
}

TEST(Thumbnail, Nv12IsRefused) {
    auto nv12 = std::make_shared<const quorel_window::tool::PlaneSample>(
        VideoSampleFormat::NV12, 2, 2,
        std::vector<quorel_window::tool::OwnedPlane>{{std::vector<std::uint8_t>(4), 2},
                                                     {std::vector<std::uint8_t>(2), 2}});
    const auto thumbnail = quorel_thumbnail::from_sample(nv12, 200, 200);
    ASSERT_FALSE(thumbnail.has_value());
    EXPECT_EQ(thumbnail.error().message, "Unsupported sample format for thumbnail");
}

}  // namespace
