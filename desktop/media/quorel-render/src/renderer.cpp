/*
 * Drives the video and audio renderers over one timeline and hands out their results singly or
 * interleaved by time. The mode given at creation decides which of the two exist, and the render
 * calls report an error for a missing one. A timeline must be set before rendering; its length is
 * worked out then and passed along with each call. A result has three outcomes: an item, an error,
 * or empty at the end of the stream.
 */
#include "quorel_render/renderer.hpp"

#include <algorithm>

#include "quorel_sys/try.hpp"

namespace quorel_render::renderer {

namespace {

// Returns the later of the given duration and the ends of the layers, so calls can be chained:
// video ending at 8 and audio at 10 give 10. Layers without segments change nothing.
template <typename Layers>
timeline::Ticks last_end(const Layers& layers, timeline::Ticks duration) {
    for (const auto& layer : layers) {
        if (!layer->segments.empty()) {
            duration = std::max(duration, layer->segments.back()->segment_end_time);
        }
    }
    return duration;
}

}  // namespace

std::expected<Renderer, std::string> Renderer::create(RendererOptions options) {
    Renderer renderer(quorel_async::Runtime::current_thread("renderer"));
    // Each test names the one mode that leaves its half out, so a mode that is neither Audio nor
    // Video builds both.
    if (options.mode != RenderMode::Audio) {
        auto pipeline = TRY(video::pipeline::VideoPipeline::create(
            {.pool = options.pool,
             .framerate = options.framerate,
             .width = options.width,
             .height = options.height,
             .scale = options.scale,
             .decode_scale = options.decode_scale,
             .placeholder_for_unreadable_media = options.placeholder_for_unreadable_media,
             .decode_threads = options.decode_threads,
             .nv12_frames = options.nv12_frames,
             .preview = options.preview,
             .convert_every_frame = options.convert_every_frame,
             .shared_sources = options.shared_sources}));
        renderer.video_.emplace(std::move(pipeline));
    }
    if (options.mode != RenderMode::Video) {
        auto audio = TRY(
            audio::renderer::AudioRenderer::create({.deepfilternet_path = options.deep_filter_model_path,
                                                    .nnnoiseless_path = options.recurrent_model_path,
                                                    .pool = std::move(options.pool),
                                                    .sample_rate = options.sample_rate,
                                                    .stereo = options.stereo,
                                                    .auto_noise_cancelling_speed = options.auto_noise_cancelling_speed,
                                                    .skip_missing_noise_model = options.skip_missing_noise_model}));
        renderer.audio_.emplace(std::move(audio));
    }
    return renderer;
}

void Renderer::set_timeline(timeline::Timeline timeline) {
    owner_.check();
    // Segments are in time order, so a layer ends with its last one. The
    // background spans the whole resolved timeline: a last scene without
    // clips still plays (and exports) for its length.
    duration_ = last_end(timeline.audio_layers, last_end(timeline.video_layers, timeline::Ticks{}));
    if (timeline.backgrounds && !timeline.backgrounds->empty()) {
        duration_ = std::max(duration_, timeline.backgrounds->back()->end);
    }
    // The sound of a file the new timeline no longer plays is closed; its
    // pictures go once no frame near the playhead shows them.
    if (audio_) {
        audio_->pipeline().release_unused(timeline);
    }
    // Moved last: the duration and the release of unused audio sources above both read the
    // timeline.
    timeline_ = std::move(timeline);
}

// Moves both renderers to the same time; render_next compares their clocks and would otherwise let
// one catch up first.
void Renderer::seek(timeline::Ticks t) {
    owner_.check();
    if (video_) {
        video_->seek(t);
    }
    if (audio_) {
        audio_->seek(t);
    }
}

Rendered<video::RenderedFrame> Renderer::render_video_frame() {
    owner_.check();
    if (!video_) {
        return std::unexpected(RenderError::of("Video renderer is not enabled"));
    }
    if (!timeline_) {
        return std::unexpected(RenderError::of("Unable to render video without a timeline"));
    }
    // The video pipeline works asynchronously; this waits on the calling thread until the frame is
    // done or has failed.
    return runtime_.block_on(video_->render_frame(*timeline_, duration_));
}

// Strips the rendered frame down to its picture. TRY passes an error on, so the test below sees
// only the empty result at the end.
Rendered<VideoFrame> Renderer::next_video_frame() {
    auto rendered = TRY(render_video_frame());
    if (!rendered) {
        return std::nullopt;
    }
    return std::move(rendered->frame);
}

Rendered<AudioBlock> Renderer::render_audio_frame() {
    owner_.check();
    if (!audio_) {
        return std::unexpected(RenderError::of("Audio renderer is not enabled"));
    }
    if (!timeline_) {
        return std::unexpected(RenderError::of("Unable to render audio without a timeline"));
    }
    return audio_->render(*timeline_, duration_);
}

// Delivers video frames and audio blocks in one sequence, taking the next from whichever renderer
// is behind. With just one renderer enabled it passes that one's results through.
Rendered<RenderedItem> Renderer::render_next() {
    owner_.check();
    // Wraps either result type in the common item type while keeping error, end and value apart.
    const auto as_item = []<typename T>(Rendered<T> rendered) -> Rendered<RenderedItem> {
        if (!rendered) {
            return std::unexpected(std::move(rendered.error()));
        }
        if (!*rendered) {
            return std::nullopt;
        }
        return RenderedItem(std::move(**rendered));
    };
    if (!video_ && !audio_) {
        return std::unexpected(RenderError::of("At least one renderer (video or audio) must be enabled"));
    }
    if (!audio_) {
        return as_item(next_video_frame());
    }
    if (!video_) {
        return as_item(render_audio_frame());
    }
    // With video at 1.04 s and audio at 1.00 s, audio goes first. Video goes first when both are
    // equal. The choice is stored because rendering moves the clocks, and the fallback below must
    // pick the other renderer.
    const bool audio_lags = video_->time() > audio_->time();
    auto first = audio_lags ? as_item(render_audio_frame()) : as_item(next_video_frame());
    // Errors and items are returned at once. Only an empty result, a stream at its end, goes on to
    // the other renderer, so the longer stream is still played out and the whole ends when both
    // are empty.
    if (!first || *first) {
        return first;
    }
    return audio_lags ? as_item(next_video_frame()) : as_item(render_audio_frame());
}

}  // namespace quorel_render::renderer
