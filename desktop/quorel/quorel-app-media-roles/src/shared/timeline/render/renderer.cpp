/*
 * Adapts the engine's Renderer to the ThreadRenderer interface, and supplies the factory that
 * builds it. The options are captured when engine_renderer is called, but the engine renderer is
 * created only when the returned function runs, so it comes into being on the caller's thread.
 * After that each call passes straight through to the one renderer the adapter owns.
 */
#include "quorel/shared/timeline/render/renderer.hpp"

#include <utility>

namespace quorel::shared::timeline::render::renderer {
namespace {

using quorel_render::RenderError;
using quorel_render::timeline::Ticks;

class EngineRenderer final : public ThreadRenderer {
public:
    explicit EngineRenderer(quorel_render::renderer::Renderer renderer) : renderer_(std::move(renderer)) {}

    void set_timeline(quorel_render::timeline::Timeline timeline) override {
        renderer_.set_timeline(std::move(timeline));
    }
    void seek(Ticks t) override { renderer_.seek(t); }
    void set_skip_transitions(bool skip) override {
        // video() yields null when the renderer has no video side; the setting is then dropped
        // silently.
        if (auto* video = renderer_.video()) {
            video->pipeline().set_skip_transitions(skip);
        }
    }
    quorel_render::renderer::Rendered<quorel_render::video::RenderedFrame> render_video_frame() override {
        return renderer_.render_video_frame();
    }
    quorel_render::renderer::Rendered<quorel_render::renderer::AudioBlock> render_audio_frame() override {
        return renderer_.render_audio_frame();
    }

private:
    quorel_render::renderer::Renderer renderer_;
};

}  // namespace

RendererFactory engine_renderer(quorel_render::renderer::RendererOptions options) {
    return [options = std::move(options)]() -> std::expected<std::unique_ptr<ThreadRenderer>, RenderError> {
        // The captured options are passed as const and not moved out, so the factory can be called
        // more than once.
        auto renderer = quorel_render::renderer::Renderer::create(options);
        if (!renderer) {
            return std::unexpected(RenderError::of(std::move(renderer.error())));
        }
        return std::make_unique<EngineRenderer>(std::move(*renderer));
    };
}

}  // namespace quorel::shared::timeline::render::renderer
