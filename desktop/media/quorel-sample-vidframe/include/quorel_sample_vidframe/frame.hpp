#pragma once

// Samples seen as FFmpeg frames, without copying: a wrapped frame's data
// pointers point into the sample's memory, so it holds the sample's data
// (and view) objects that own those byte ranges, and the caller keeps the
// sample alive while the frame is in use.

#include <memory>
#include <string>

#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"

namespace quorel_sample_vidframe {

struct ConversionError {
    std::string message;
};

// A video frame over a sample's planes, with the objects that lend them.
struct WrappedVideoFrame {
    std::unique_ptr<quorel_sample::VideoSampleData> data;
    std::unique_ptr<quorel_sample::VideoSampleView> view;
    FramePtr frame;
};

// An audio frame over a block's values, with the object that lends them.
struct WrappedAudioFrame {
    std::unique_ptr<quorel_sample::AudioSampleData> data;
    FramePtr frame;
};

}  // namespace quorel_sample_vidframe
