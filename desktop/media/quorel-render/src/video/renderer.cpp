/*
 * Renders a timeline as a run of numbered video frames and describes where each layer lies in
 * them. The frame index is the state that ties the renderer together: seek sets it from a time,
 * and render_frame composes the picture for the current time, stamps it with the index over the
 * frame rate and then moves on by one. Each frame carries metadata built from the placements of
 * the same composition, scaled to output pixels, which write_json turns into text.
 */
#include "quorel_render/video/renderer.hpp"

#include <algorithm>

#include <limits>

#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "video/pipeline/layout/geometry.hpp"

namespace quorel_render::video {

namespace {

constexpr std::string_view kVideoTarget = "quorel_render::video";

}  // namespace

// Keeps the order of the placements. At a scale of 0.5 a layer at x 100 with a width of 640 is
// reported at x 50 with a width of 320.
VideoMetadata video_metadata(const pipeline::layout::Placements& placements, float scale) {
    using pipeline::layout::geometry::to_i32;
    using pipeline::layout::geometry::to_u32;
    VideoMetadata metadata;
    metadata.layers.reserve(placements.size());
    for (const auto& placement : placements) {
        metadata.layers.push_back({.layer = placement.layer,
                                   .x = to_i32(static_cast<float>(placement.x) * scale),
                                   .y = to_i32(static_cast<float>(placement.y) * scale),
                                   .width = to_u32(static_cast<float>(placement.width) * scale),
                                   .height = to_u32(static_cast<float>(placement.height) * scale),
                                   .border_radius = to_u32(static_cast<float>(placement.border_radius) * scale)});
    }
    return metadata;
}

// Appends to `out` without clearing it. No layers give {"layers":[]}.
void write_json(std::string& out, const VideoMetadata& metadata) {
    out += R"({"layers":[)";
    for (std::size_t i = 0; i < metadata.layers.size(); ++i) {
        const LayerBoundingBox& box = metadata.layers[i];
        out += i > 0 ? R"(,{"layer":)" : R"({"layer":)";
        quorel_json::write_string(out, box.layer);
        out += R"(,"x":)";
        quorel_json::write_i64(out, box.x);
        out += R"(,"y":)";
        quorel_json::write_i64(out, box.y);
        out += R"(,"width":)";
        quorel_json::write_u64(out, box.width);
        out += R"(,"height":)";
        quorel_json::write_u64(out, box.height);
        out += R"(,"border_radius":)";
        quorel_json::write_u64(out, box.border_radius);
        out += '}';
    }
    out += "]}";
}

boost::asio::awaitable<std::expected<std::optional<RenderedFrame>, RenderError>> VideoRenderer::render_frame(
    const timeline::Timeline& timeline, timeline::Ticks duration) {
    const timeline::Ticks t = time();
    // The end is a success without a frame, not an error. The index stays put, so further calls
    // with the same duration end the same way until a seek goes back.
    if (t >= duration) {
        co_return std::nullopt;
    }
    auto composed = co_await pipeline_.compose(t, timeline);
    if (!composed) {
        co_return std::unexpected(std::move(composed.error()).context("Failed to render video frame"));
    }
    // The timescale is a signed 32-bit number, so a larger frame rate is refused here instead of
    // turning negative in the cast below.
    if (framerate_ > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        co_return std::unexpected(RenderError::of("out of range integral type conversion attempted"));
    }
    // The time is kept as a fraction: frame 45 at 30 frames a second is 45/30, or 1.5 s. Only the
    // picture is moved out of `composed`, so its placements can still be read for the metadata.
    RenderedFrame rendered{
        .frame = quorel_sample::video::RetimedVideoSample::create(
            std::move(composed->picture), {.value = frame_index_, .timescale = static_cast<std::int32_t>(framerate_)}),
        .metadata = video_metadata(composed->placements, pipeline_.scale())};
    // Reached only on success, so after an error the next call tries the same frame again.
    ++frame_index_;
    co_return std::move(rendered);
}

void VideoRenderer::seek(timeline::Ticks t) {
    if (t < timeline::Ticks{}) {
        quorel_log::warn(kVideoTarget, "Time must be >= 0 for rendering, but received {}", time_text(t));
        t = {};
    }
    const std::int64_t index = quorel_time::index_at(t, rate());
    // Clamped while still 64 bits wide: a time beyond the last index stays at 4294967295, where
    // the cast alone would wrap round to an early frame.
    frame_index_ = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(index, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace quorel_render::video
