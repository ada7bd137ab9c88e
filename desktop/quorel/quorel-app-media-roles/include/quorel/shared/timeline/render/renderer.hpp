#pragma once

// What a renderer thread renders with: the engine's renderer, or a stand-in
// that tests pace. The playback service's renderer threads and the video
// export's run one each, made on the thread that calls it.

#include <expected>
#include <functional>
#include <memory>

#include "quorel_render/error.hpp"
#include "quorel_render/renderer.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/renderer.hpp"

namespace quorel::shared::timeline::render::renderer {

// What a renderer thread renders with: the engine's renderer, or a stand-in
// that tests pace. Calls come from the thread alone.
class ThreadRenderer {
public:
    virtual ~ThreadRenderer() = default;
    virtual void set_timeline(quorel_render::timeline::Timeline timeline) = 0;
    virtual void seek(quorel_render::timeline::Ticks t) = 0;
    // Left alone by a renderer without video.
    virtual void set_skip_transitions(bool skip) = 0;
    virtual quorel_render::renderer::Rendered<quorel_render::video::RenderedFrame> render_video_frame() = 0;
    virtual quorel_render::renderer::Rendered<quorel_render::renderer::AudioBlock> render_audio_frame() = 0;
};

// Made on the renderer's own thread, when its loop starts.
using RendererFactory =
    std::function<std::expected<std::unique_ptr<ThreadRenderer>, quorel_render::RenderError>()>;

// The engine's renderer with these options.
RendererFactory engine_renderer(quorel_render::renderer::RendererOptions options);

}  // namespace quorel::shared::timeline::render::renderer
