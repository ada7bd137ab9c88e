/*
 * Builds in-memory RGBA or other samples for tests and turns a frame into its layer paint, failing
 * the running test with the error text if the paint cannot be built.
 */
#pragma once

// Frames of one colour or of stripes and the layer paint over them, for the
// canvas tests.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plane_sample.hpp"
#include "quorel_render/video/pipeline/layer_paint.hpp"

namespace quorel_render::test {

inline std::shared_ptr<const quorel_sample::VideoSample> solid_frame(
    std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> fill,
    quorel_sample::VideoSampleFormat format = quorel_sample::VideoSampleFormat::RGBA) {
    return std::make_shared<quorel_window::tool::PlaneSample>(
        quorel_window::tool::filled_sample(format, width, height, fill));
}

// Moves the paint out of the result, so the caller owns it.
inline video::pipeline::LayerPaint paint_of(const std::shared_ptr<const quorel_sample::VideoSample>& frame,
                                            const video::pipeline::LayerPaintOptions& options) {
    auto paint = video::pipeline::build_layer_paint(frame, options);
    EXPECT_TRUE(paint.has_value()) << paint.error();
    return std::move(*paint);
}

// 1000 x 500 pixels in columns alternating red and blue.
inline std::shared_ptr<const quorel_sample::VideoSample> striped_frame() {
    // The colour depends on x alone, so all rows are equal. Neighbouring columns share no colour,
    // so mixing them gives a shade that is in neither stripe.
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < 500; ++y) {
        for (int x = 0; x < 1000; ++x) {
            bytes.insert(bytes.end(), x % 2 == 0 ? std::initializer_list<std::uint8_t>{255, 0, 0, 255}
                                                 : std::initializer_list<std::uint8_t>{0, 0, 255, 255});
        }
    }
    // The stride is 1000 x 4 bytes: the loops above append the rows with no padding, 2,000,000
    // bytes in all.
    return std::make_shared<quorel_window::tool::PlaneSample>(
        quorel_sample::VideoSampleFormat::RGBA, 1000, 500,
        std::vector<quorel_window::tool::OwnedPlane>{{bytes, 1000 * 4}});
}

}  // namespace quorel_render::test
