#include "quorel_render/video/pipeline.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "video/pipeline/worker_pool.hpp"

namespace quorel_render::video::pipeline {

namespace {

constexpr std::string_view kComposeTarget = "quorel_render::video::pipeline";

// What the loads of one frame share: the first failure, and the token that
// stops the loads still running once there is one.
struct FrameLoads {
    quorel_async::CancellationToken stop;
    std::optional<RenderError> failure;
};

// One layer's frame, or none when the load failed or was stopped. The
// caller keeps `pipeline` and `timeline` alive until every load has ended.
boost::asio::awaitable<std::optional<source::Frame>> load_one(std::shared_ptr<FrameLoads> loads,
                                                              VideoPipeline& pipeline,
                                                              const timeline::Timeline& timeline, std::string layer,
                                                              timeline::Ticks t) {
    auto outcome =
        co_await quorel_async::select(loads->stop.cancelled_op(), pipeline.load_layer_frame(timeline, layer, t));
    if (outcome.index() == 0) {
        co_return std::nullopt;
    }
    auto& frame = std::get<1>(outcome);
    if (!frame) {
        if (!loads->failure) {
            loads->failure = std::move(frame.error());
        }
        loads->stop.cancel();
        co_return std::nullopt;
    }
    co_return std::move(*frame);
}

// The part of its picture a layer shows at the size it is drawn, when it is
// drawn smaller than that part without a zoom blur: even everywhere, as
// NV12 keeps it. Nothing otherwise.
std::optional<quorel_decode::VideoTarget> drawn_target(const layout::renderer::LayerDraw& draw) {
    if (draw.zoom_blur) {
        return std::nullopt;
    }
    const layout::LayerPlacement& p = draw.placement;
    const quorel_sample::VideoSample& frame = **draw.frame;
    const auto region = frame.region();
    const std::uint64_t width = region ? region->full_width : frame.width();
    const std::uint64_t height = region ? region->full_height : frame.height();
    const bool even = p.source_x % 2 == 0 && p.source_y % 2 == 0 && p.width % 2 == 0 && p.height % 2 == 0;
    const bool inside = p.source_x >= 0 && p.source_y >= 0 &&
                        std::uint64_t(p.source_x) + p.source_width <= width &&
                        std::uint64_t(p.source_y) + p.source_height <= height;
    const bool smaller = p.width > 0 && p.height > 0 && p.width <= p.source_width && p.height <= p.source_height &&
                         (p.width < p.source_width || p.height < p.source_height);
    if (!even || !inside || !smaller) {
        return std::nullopt;
    }
    return quorel_decode::VideoTarget{.width = p.width,
                                      .height = p.height,
                                      .source = {.x = static_cast<std::uint32_t>(p.source_x),
                                                 .y = static_cast<std::uint32_t>(p.source_y),
                                                 .width = p.source_width,
                                                 .height = p.source_height}};
}

// Whether the frame shows what a draw that wants `wanted` draws: a whole
// picture always does, a part only when it is that part at that size.
bool shows(const quorel_sample::VideoSample& frame, const std::optional<quorel_decode::VideoTarget>& wanted) {
    const auto region = frame.region();
    return !region || (wanted && region->crop == wanted->source && frame.width() == wanted->width &&
                       frame.height() == wanted->height);
}

}  // namespace

FrameLayout frame_layout(const timeline::LayoutAt& at, timeline::Ticks t, bool skip_transitions) {
    FrameLayout layout;
    if (!at.current || !at.current->kind) {
        return layout;
    }
    layout.current = &*at.current->kind;
    layout.start = at.current->start;
    const timeline::Ticks elapsed = t - at.current->start;
    if (at.previous && at.previous->kind && elapsed < kTransition && at.current->transition && !skip_transitions) {
        layout.previous = &*at.previous->kind;
        layout.progress = std::clamp(static_cast<float>(elapsed.value) / static_cast<float>(kTransition.value), 0.0F,
                                     1.0F);
    }
    return layout;
}

std::vector<LayerTime> layer_times(const FrameLayout& layout, timeline::Ticks t) {
    std::vector<LayerTime> layers;
    if (layout.current == nullptr) {
        return layers;
    }
    for (const std::string_view name : layout.current->layers()) {
        layers.push_back({std::string(name), t});
    }
    if (layout.previous == nullptr) {
        return layers;
    }
    const std::size_t current_count = layers.size();
    for (const std::string_view name : layout.previous->layers()) {
        const auto end = layers.begin() + static_cast<std::ptrdiff_t>(current_count);
        if (std::none_of(layers.begin(), end, [&](const LayerTime& layer) { return layer.name == name; })) {
            layers.push_back({std::string(name), layout.start});
        }
    }
    return layers;
}

std::expected<VideoPipeline, std::string> VideoPipeline::create(VideoPipelineOptions options) {
    const SurfaceSize size = surface_size(options.width, options.height, options.scale);
    auto surface = TRY(create_surface_manager(size.width, size.height));
    surface->canvas().set_preview(options.preview);
    // Video of the surface's size is decoded as NV12 for a canvas that keeps
    // a full-frame layer's planes for the encoder as they are.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size;
    if (options.nv12_frames && surface->canvas().take_yuv()) {
        nv12_size.emplace(static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height));
    }
    // Sizes are in the picture's pixels: a decode of a picture scaled as a
    // whole lays out in the scaled ones. The preview's CPU canvas then draws
    // such a layer as it lies instead of scaling it each frame (a GPU
    // samples its own mipmaps).
    const bool cpu = dynamic_cast<const CpuSurfaceManager*>(surface.get()) != nullptr;
    const bool drawn_sizes = (nv12_size.has_value() || (options.preview && cpu)) && options.decode_scale == 1.0F;
    source::SourceManager sources(options.width, options.height, options.decode_scale,
                                  options.placeholder_for_unreadable_media, options.decode_threads, nv12_size,
                                  options.shared_sources);
    const layout::renderer::LayoutTarget target{.width = static_cast<std::uint32_t>(size.width),
                                                .height = static_cast<std::uint32_t>(size.height),
                                                .base_width = options.width,
                                                .base_height = options.height};
    // The export's file must not depend on the decode workers' pace.
    const bool from_next_frame = drawn_sizes && !nv12_size.has_value();
    return VideoPipeline(std::move(sources), std::move(surface), target, std::move(options), drawn_sizes,
                         from_next_frame);
}

void VideoPipeline::draw_background(timeline::Ticks t, const timeline::Timeline& timeline) {
    pipeline::draw_background(surface_->canvas(), t, timeline);
}

boost::asio::awaitable<std::expected<source::Frame, source::SourceError>> VideoPipeline::load_layer_frame(
    const timeline::Timeline& timeline, std::string_view layer, timeline::Ticks t) {
    return load_frame(timeline, layer, t, false);
}

boost::asio::awaitable<std::expected<source::Frame, source::SourceError>> VideoPipeline::load_frame(
    const timeline::Timeline& timeline, std::string_view layer, timeline::Ticks t, bool at_once) {
    std::optional<quorel_decode::VideoTarget> asked;
    timeline::Ticks asked_in;
    if (const auto found = drawn_.find(std::string(layer)); found != drawn_.end() && found->second.asked) {
        const auto segment = timeline.video_segment_at(t, layer);
        if (segment && source::kind_path(segment->kind) == found->second.path) {
            asked = found->second.asked;
            asked_in = found->second.layout_start;
        }
    }
    using source::TargetChange;
    const TargetChange change = targets_from_next_frame_ && !at_once ? TargetChange::FromNextFrame : TargetChange::AtOnce;
    if (change == TargetChange::FromNextFrame && asked) {
        // The frames decoded ahead show the part in its box until the layout
        // changes; the whole pictures the move draws follow them, so that
        // the move need not wait for a seek.
        const timeline::LayoutAt at = timeline.layout_at(t);
        if (!at.current || at.current->start != asked_in || at.current->end - t < kWholeAhead) {
            asked.reset();
        }
    }
    std::optional<quorel_time::Rate> shown_rate;
    if (shown_only_) {
        shown_rate = quorel_time::Rate{framerate_};
    }
    return pipeline::load_layer_frame(sources_, timeline, layer, t, asked, change, shown_rate);
}

boost::asio::awaitable<std::expected<void, RenderError>> VideoPipeline::follow_drawn_sizes(
    const timeline::Timeline& timeline, const std::vector<LayerTime>& layers,
    const std::vector<layout::renderer::LayerDraw>& draws, layout::renderer::FramesMap& frames,
    timeline::Ticks layout_start) {
    // One decoder serves every layer that shows its file: such layers keep
    // their whole pictures rather than take turns at their sizes.
    std::vector<const timeline::VideoSegmentKind*> kinds;
    for (const LayerTime& layer : layers) {
        const auto segment = timeline.video_segment_at(layer.t, layer.name);
        kinds.push_back(segment ? &segment->kind : nullptr);
    }
    const auto shared_kind = [&](std::string_view name) {
        for (std::size_t i = 0; i < layers.size(); ++i) {
            if (layers[i].name == name && kinds[i] != nullptr) {
                for (std::size_t j = 0; j < layers.size(); ++j) {
                    if (j != i && kinds[j] != nullptr && *kinds[j] == *kinds[i]) {
                        return true;
                    }
                }
            }
        }
        return false;
    };
    for (const layout::renderer::LayerDraw& draw : draws) {
        const std::string& name = draw.placement.layer;
        const std::optional<quorel_decode::VideoTarget> wanted =
            shared_kind(name) ? std::nullopt : drawn_target(draw);
        DrawnSize& drawn = drawn_[name];
        std::optional<std::string> path;
        for (std::size_t i = 0; i < layers.size(); ++i) {
            if (layers[i].name == name && kinds[i] != nullptr) {
                path = source::kind_path(*kinds[i]);
            }
        }
        if (path != drawn.path) {
            drawn = DrawnSize{.asked = std::nullopt, .seen = std::nullopt, .path = path};
        }
        if (!shows(**draw.frame, wanted)) {
            // A move or a new layout: the whole picture again, at once.
            drawn.asked.reset();
            const auto layer = std::find_if(layers.begin(), layers.end(),
                                            [&](const LayerTime& candidate) { return candidate.name == name; });
            if (layer != layers.end()) {
                auto whole = co_await load_frame(timeline, name, layer->t, true);
                if (!whole) {
                    co_return std::unexpected(
                        std::move(whole.error()).context("Failed to render layers at time " + time_text(layer->t)));
                }
                // The draw refers to this entry, which keeps its place.
                frames.insert_or_assign(name, std::move(*whole));
            }
        }
        // A draw that wants another size no longer asks for the last one
        // (the preview's whole pictures show every draw, so no frame told).
        if (wanted != drawn.asked) {
            drawn.asked.reset();
        }
        if (wanted && wanted == drawn.seen) {
            drawn.asked = wanted;
            drawn.layout_start = layout_start;
        }
        drawn.seen = wanted;
    }
    co_return std::expected<void, RenderError>();
}

boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, source::Frame>>, RenderError>>
VideoPipeline::load_layer_frames(const timeline::Timeline& timeline, const std::vector<LayerTime>& layers, timeline::Ticks t) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto loads = std::make_shared<FrameLoads>();
    std::vector<quorel_async::JoinHandle<std::optional<source::Frame>>> handles;
    handles.reserve(layers.size());
    for (const LayerTime& layer : layers) {
        handles.push_back(quorel_async::spawn(executor, load_one(loads, *this, timeline, layer.name, layer.t)));
    }
    // Every load is waited for, also after a failure: they refer to the
    // pipeline and the timeline.
    std::vector<std::pair<std::string, source::Frame>> frames;
    std::optional<RenderError> broken;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        auto joined = co_await handles[i].join();
        if (!joined) {
            if (!broken) {
                broken = RenderError::of(joined.error().message());
            }
            loads->stop.cancel();
        } else if (*joined) {
            frames.emplace_back(layers[i].name, std::move(**joined));
        }
    }
    if (auto failure = loads->failure ? std::move(loads->failure) : std::move(broken)) {
        co_return std::unexpected(std::move(*failure).context("Failed to render layers at time " + time_text(t)));
    }
    co_return frames;
}

boost::asio::awaitable<std::expected<ComposedFrame, RenderError>> VideoPipeline::compose(
    timeline::Ticks t, const timeline::Timeline& timeline) {
    // Only the export asks for NV12 frames, and its encoder keeps every core
    // busy: the frame is drawn on this thread alone (see `CallerOnly`). Never
    // held across a suspension, which may resume on another thread.
    const auto drawing_here = [this] { return WorkerPool::CallerOnly(nv12_frames_); };
    {
        const auto here = drawing_here();
        draw_background(t, timeline);
    }
    const timeline::LayoutAt at = timeline.layout_at(t);
    if (!at.current) {
        quorel_log::warn(kComposeTarget, "Unable to find layout at time {}", time_text(t));
    }
    const FrameLayout layout = frame_layout(at, t, skip_transitions_);
    layout::Placements placements;
    const std::vector<LayerTime> layers = layer_times(layout, t);
    std::vector<source::SourceManager::Load> loads;
    loads.reserve(layers.size());
    for (const LayerTime& layer : layers) {
        loads.push_back({layer.name, layer.t});
    }
    sources_.release_unused(timeline, t, loads);
    if (layout.current != nullptr) {
        auto loaded = co_await load_layer_frames(timeline, layers, t);
        if (!loaded) {
            co_return std::unexpected(std::move(loaded.error()));
        }
        layout::renderer::FramesMap frames;
        for (auto& [name, frame] : *loaded) {
            frames.insert_or_assign(std::move(name), std::move(frame));
        }
        using layout::renderer::LayoutRenderer;
        auto plan = layout.previous != nullptr
                        ? LayoutRenderer::plan_transition(target_, *layout.previous, *layout.current, frames,
                                                          layout.progress)
                        : LayoutRenderer::plan(target_, *layout.current, frames);
        if (!plan) {
            co_return std::unexpected(RenderError::of(std::move(plan.error())));
        }
        if (drawn_sizes_) {
            CO_TRY(co_await follow_drawn_sizes(timeline, layers, plan->draws, frames, layout.start));
        }
        const auto here = drawing_here();
        if (auto drawn = layout::renderer::draw_layers(surface_->canvas(), plan->draws); !drawn) {
            co_return std::unexpected(RenderError::of(std::move(drawn.error())));
        }
        placements = std::move(plan->placements);
    }
    const auto here = drawing_here();
    auto picture = nv12_frames_ ? surface_->read_nv12_frame(pool_) : surface_->read_frame(pool_);
    if (!picture) {
        co_return std::unexpected(RenderError::of(std::move(picture.error())));
    }
    co_return ComposedFrame{std::move(*picture), std::move(placements)};
}

}  // namespace quorel_render::video::pipeline
