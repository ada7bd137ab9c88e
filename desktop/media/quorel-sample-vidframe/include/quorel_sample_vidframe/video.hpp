#pragma once

#include <expected>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "quorel_sample_vidframe/frame.hpp"

namespace quorel_sample_vidframe::video {

// BGRA, RGBA and NV12 as FFmpeg names them.
AVPixelFormat pixel_format(quorel_sample::VideoSampleFormat format);

// The sample's planes (at most 8) with their strides, its size and pixel
// format; the time stamp is left for the caller.
WrappedVideoFrame to_frame(const quorel_sample::VideoSample& sample);

}  // namespace quorel_sample_vidframe::video
