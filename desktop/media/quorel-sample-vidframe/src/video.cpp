/*
 * Lends a video sample's planes to FFmpeg as a frame that owns no pixels, with the sample's format
 * translated to FFmpeg's.
 */
#include "quorel_sample_vidframe/video.hpp"

#include <algorithm>

#include "quorel_panic/panic.hpp"

namespace quorel_sample_vidframe::video {

AVPixelFormat pixel_format(quorel_sample::VideoSampleFormat format) {
    switch (format) {
        case quorel_sample::VideoSampleFormat::BGRA:
            return AV_PIX_FMT_BGRA;
        case quorel_sample::VideoSampleFormat::RGBA:
            return AV_PIX_FMT_RGBA;
        case quorel_sample::VideoSampleFormat::NV12:
            return AV_PIX_FMT_NV12;
    }
    // Reached only by a value outside the enumerators.
    return AV_PIX_FMT_NONE;
}

WrappedVideoFrame to_frame(const quorel_sample::VideoSample& sample) {
    WrappedVideoFrame wrapped{sample.data(), nullptr, FramePtr(av_frame_alloc())};
    if (!wrapped.frame) {
        quorel_panic::panic("Failed to allocate an FFmpeg frame");
    }
    // The view moves into the wrapper because the planes' spans are valid only while it lives.
    // Members are destroyed in reverse order: the frame, then the view, then the data.
    wrapped.view = wrapped.data->view();
    const auto planes = wrapped.view->planes();
    AVFrame& frame = *wrapped.frame;
    // Bounded by the frame's fixed pointer array; entries past the count stay null from
    // `av_frame_alloc`.
    const std::size_t count = std::min<std::size_t>(planes.size(), AV_NUM_DATA_POINTERS);
    for (std::size_t i = 0; i < count; ++i) {
        // FFmpeg reads through the pointer only; the frame is never written.
        frame.data[i] = const_cast<std::uint8_t*>(planes[i].data.data());
        frame.linesize[i] = static_cast<int>(planes[i].bytes_per_row);
    }
    frame.width = static_cast<int>(sample.width());
    frame.height = static_cast<int>(sample.height());
    frame.format = pixel_format(wrapped.view->format());
    return wrapped;
}

}  // namespace quorel_sample_vidframe::video
