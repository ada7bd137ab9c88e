#pragma once

// Frames of one colour and the layer paint over them, for the canvas tests.

#include <cstdint>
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

inline video::pipeline::LayerPaint paint_of(const std::shared_ptr<const quorel_sample::VideoSample>& frame,
                                            const video::pipeline::LayerPaintOptions& options) {
    auto paint = video::pipeline::build_layer_paint(frame, options);
    EXPECT_TRUE(paint.has_value()) << paint.error();
    return std::move(*paint);
}

}  // namespace quorel_render::test
