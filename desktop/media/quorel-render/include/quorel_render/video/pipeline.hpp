#pragma once

// The video pipeline of a renderer: the sources of the layers' frames, the
// drawing surface and the layout target, and the composition of one frame:
// background, layout or transition, layer frames loaded concurrently,
// read-back.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_render/error.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/pipeline/layout.hpp"
#include "quorel_render/video/pipeline/layout_renderer.hpp"
#include "quorel_render/video/pipeline/source.hpp"
#include "quorel_render/video/pipeline/surface.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_render::video::pipeline {

// How long a transition from one layout into the next lasts.
inline constexpr timeline::Ticks kTransition{4'000};

// What a frame at time t draws: nothing but the background, the current
// layout alone, or the move from the previous layout into it.
struct FrameLayout {
    const timeline::RenderLayoutKind* current = nullptr;   // null: background only
    const timeline::RenderLayoutKind* previous = nullptr;  // set while a transition runs
    timeline::Ticks start;                                 // the current segment's start
    float progress = 0.0F;                                 // of the transition, 0 to 1
};

// The layout that applies at `t` from the timeline's lookup. A transition
// runs for 0.4 s after the start of a segment that asks for one, when the
// segment before it has a layout and transitions are not skipped.
FrameLayout frame_layout(const timeline::LayoutAt& at, timeline::Ticks t, bool skip_transitions);

struct LayerTime {
    std::string name;
    timeline::Ticks t;
    friend bool operator==(const LayerTime&, const LayerTime&) = default;
};

// The layers to load: the current layout's at `t`; during a transition then
// those only the previous layout shows, frozen at the current segment's start.
std::vector<LayerTime> layer_times(const FrameLayout& layout, timeline::Ticks t);

struct VideoPipelineOptions {
    std::optional<quorel_shared_pool::ProducerPool> pool;
    std::uint32_t framerate = 60;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    float scale = 1.0F;
    float decode_scale = 1.0F;
    // See the renderer's options of the same names.
    bool placeholder_for_unreadable_media = false;
    std::uint32_t decode_threads = 0;
    bool nv12_frames = false;
    bool preview = false;
    bool convert_every_frame = false;
    std::shared_ptr<source::SharedSources> shared_sources;
};

// A picture read back from the surface and the current layout's placements
// in surface pixels (none when only the background shows).
struct ComposedFrame {
    source::Frame picture;
    layout::Placements placements;
};

class VideoPipeline {
public:
    // Fails when the surface of trunc(width ÷ scale) × trunc(height ÷ scale)
    // cannot be made.
    static std::expected<VideoPipeline, std::string> create(VideoPipelineOptions options);

    // Steps of one frame: paint the background of `t` over the whole surface.
    void draw_background(timeline::Ticks t, const timeline::Timeline& timeline);
    boost::asio::awaitable<std::expected<source::Frame, source::SourceError>> load_layer_frame(
        const timeline::Timeline& timeline, std::string_view layer, timeline::Ticks t);
    // All at once on the current task; the first failure cancels the others
    // and is the result. The frames come in the order of `layers`.
    boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, source::Frame>>, RenderError>>
    load_layer_frames(const timeline::Timeline& timeline, const std::vector<LayerTime>& layers, timeline::Ticks t);

    // The frame at `t`: background, layer frames, layout or transition, then
    // the read-back into the pool when there is one.
    boost::asio::awaitable<std::expected<ComposedFrame, RenderError>> compose(timeline::Ticks t,
                                                                              const timeline::Timeline& timeline);

    // When set, a new layout replaces the previous one at once.
    bool skip_transitions() const { return skip_transitions_; }
    void set_skip_transitions(bool skip) { skip_transitions_ = skip; }

    std::uint32_t framerate() const { return framerate_; }
    float scale() const { return scale_; }

private:
    VideoPipeline(source::SourceManager sources, std::unique_ptr<SurfaceManager> surface,
                  layout::renderer::LayoutTarget target, VideoPipelineOptions options, bool drawn_sizes,
                  bool targets_from_next_frame)
        : sources_(std::move(sources)),
          surface_(std::move(surface)),
          target_(target),
          pool_(std::move(options.pool)),
          framerate_(options.framerate),
          scale_(options.scale),
          nv12_frames_(options.nv12_frames),
          drawn_sizes_(drawn_sizes),
          targets_from_next_frame_(targets_from_next_frame),
          shown_only_(options.preview && !options.nv12_frames && !options.convert_every_frame) {}

    // How long before its layout ends a layer decoded at its drawn size
    // asks for its whole picture again, where targets change from the next
    // frame on: longer than the frames a worker decodes ahead of its reader
    // last (six of a 12-fps media).
    static constexpr timeline::Ticks kWholeAhead{5'000};

    // The layer's frame at the size its draws asked for, changed to at once
    // (`at_once`, or an export), or else from the next frame decoded on.
    boost::asio::awaitable<std::expected<source::Frame, source::SourceError>> load_frame(
        const timeline::Timeline& timeline, std::string_view layer, timeline::Ticks t, bool at_once);

    // The part and size each layer's decoder is asked for and the one its
    // last draw wanted: a layer drawn at one place and size for two frames
    // running is decoded at that size from then on.
    // Each for the file `path`: a layer cut to another file (of another
    // size) has that one decoded whole until it stays in its box.
    struct DrawnSize {
        std::optional<quorel_decode::VideoTarget> asked;
        std::optional<quorel_decode::VideoTarget> seen;
        std::optional<std::string> path;
        // The start of the layout segment `asked` was seen in: a preview's
        // frame of another one asks for the whole picture before its draws
        // are known.
        timeline::Ticks layout_start;
    };
    // Frames of a part that the draws do not show as they are are loaded
    // again whole; the asked sizes follow the draws.
    boost::asio::awaitable<std::expected<void, RenderError>> follow_drawn_sizes(
        const timeline::Timeline& timeline, const std::vector<LayerTime>& layers,
        const std::vector<layout::renderer::LayerDraw>& draws, layout::renderer::FramesMap& frames,
        timeline::Ticks layout_start);

    source::SourceManager sources_;
    std::unique_ptr<SurfaceManager> surface_;
    layout::renderer::LayoutTarget target_;
    std::optional<quorel_shared_pool::ProducerPool> pool_;
    std::uint32_t framerate_;
    float scale_;
    bool nv12_frames_;
    // Layers drawn smaller than their pictures are decoded at their drawn
    // size (the NV12 canvas of the export, which composes them as NV12, and
    // the preview's CPU canvas, which draws them as they lie).
    bool drawn_sizes_;
    // The preview's: the sources change size from the next frame decoded on
    // (`source::TargetChange`), the whole picture again ahead of a change of
    // layout.
    bool targets_from_next_frame_;
    // The preview's: its sources convert only the frames drawn at its rate.
    bool shown_only_;
    std::unordered_map<std::string, DrawnSize> drawn_;
    bool skip_transitions_ = false;
};

}  // namespace quorel_render::video::pipeline
