#include "quorel_render/audio/renderer.hpp"

namespace quorel_render::audio::renderer {

std::expected<AudioRenderer, std::string> AudioRenderer::create(AudioRendererOptions options) {
    if (options.stereo) {
        return std::unexpected("AudioRenderer only supports mono audio at the moment");
    }
    auto pipeline = pipeline::AudioPipeline::create(options.sample_rate, quorel_sample::AudioSampleChannelLayout::mono(),
                                                    options.auto_noise_cancelling_speed,
                                                    std::move(options.deepfilternet_path),
                                                    std::move(options.nnnoiseless_path));
    if (!pipeline) {
        return std::unexpected(std::move(pipeline.error()));
    }
    return AudioRenderer(std::move(*pipeline), std::move(options.pool), options.sample_rate);
}

}  // namespace quorel_render::audio::renderer
