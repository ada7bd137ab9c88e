#pragma once

// The video part of a renderer: its pipeline and the index of the next frame
// at its frame rate. Each frame comes with the boxes where its layers
// landed, in pixels of the unscaled frame.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_render/error.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/pipeline.hpp"
#include "quorel_sample/video.hpp"

namespace quorel_render::video {

struct LayerBoundingBox {
    std::string layer;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t border_radius = 0;
    friend bool operator==(const LayerBoundingBox&, const LayerBoundingBox&) = default;
};

struct VideoMetadata {
    std::vector<LayerBoundingBox> layers;
    friend bool operator==(const VideoMetadata&, const VideoMetadata&) = default;
};

// The placements of a surface drawn at `scale`, multiplied back to the
// unscaled frame (truncated, saturating).
VideoMetadata video_metadata(const pipeline::layout::Placements& placements, float scale);

// `{"layers":[{"layer":…,"x":…,"y":…,"width":…,"height":…,"border_radius":…}]}`,
// the keys in that order.
void write_json(std::string& out, const VideoMetadata& metadata);

struct RenderedFrame {
    // BGRA (NV12 with the renderer's `nv12_frames`); its time is {frame index, frame rate}.
    std::shared_ptr<const quorel_sample::VideoSample> frame;
    VideoMetadata metadata;
};

class VideoRenderer {
public:
    explicit VideoRenderer(pipeline::VideoPipeline pipeline)
        : pipeline_(std::move(pipeline)), framerate_(pipeline_.framerate()) {}

    // The frame at the current index, then the index moves on; none from the
    // end of the timeline on. A failed frame leaves the index, so the next
    // call tries the same frame again.
    boost::asio::awaitable<std::expected<std::optional<RenderedFrame>, RenderError>> render_frame(
        const timeline::Timeline& timeline, timeline::Ticks duration);

    // To the frame that shows at `t`. A negative time is logged and taken as 0.
    void seek(timeline::Ticks t);

    quorel_time::Rate rate() const { return {framerate_}; }
    // The time of the next frame: the first tick at which it shows.
    timeline::Ticks time() const { return quorel_time::start_of(frame_index_, rate()); }
    std::uint32_t frame_index() const { return frame_index_; }
    pipeline::VideoPipeline& pipeline() { return pipeline_; }

private:
    pipeline::VideoPipeline pipeline_;
    std::uint32_t framerate_;
    std::uint32_t frame_index_ = 0;
};

}  // namespace quorel_render::video
