#include "quorel/service/services/playback/options.hpp"

#include <memory>
#include <utility>

#include "quorel_store/model.hpp"

namespace quorel::service::services::playback {

using quorel_render::renderer::RenderMode;

float preview_divisor(quorel_store::PlaybackQuality quality) {
    switch (quality) {
        case quorel_store::PlaybackQuality::Balanced:
            return 1.5F;
        case quorel_store::PlaybackQuality::Fast:
            return 2.0F;
        case quorel_store::PlaybackQuality::Fastest:
            return 3.0F;
        case quorel_store::PlaybackQuality::Best:
            break;
    }
    return 1.0F;
}

PlaybackRendererOptions playback_renderer_options(PlaybackOptionInputs inputs) {
    const float divisor = preview_divisor(inputs.quality);
    PlaybackRendererOptions options;
    options.video.pool = inputs.pool;
    options.video.framerate = 30;
    options.video.width = inputs.width;
    options.video.height = inputs.height;
    options.video.scale = divisor;
    options.video.decode_scale = divisor;
    options.video.mode = RenderMode::Video;
    // A preview plays on over a damaged or missing recording; an export stops.
    options.video.placeholder_for_unreadable_media = true;
    // Every scrub seeks: frame threads would have to fill again each time.
    options.video.decode_threads = 1;
    options.video.preview = true;

    // The frame fields keep their defaults: an audio renderer has no frames.
    options.audio.deep_filter_model_path = std::move(inputs.deep_filter_model_path);
    options.audio.recurrent_model_path = std::move(inputs.recurrent_model_path);
    options.audio.pool = std::move(inputs.pool);
    options.audio.sample_rate = 48000;
    options.audio.auto_noise_cancelling_speed = true;
    // A preview plays on where an export would stop for a missing model.
    options.audio.skip_missing_noise_model = true;
    options.audio.mode = RenderMode::Audio;

    options.hd_video.pool = std::move(inputs.hd_pool);
    options.hd_video.framerate = 30;
    options.hd_video.width = inputs.width;
    options.hd_video.height = inputs.height;
    options.hd_video.mode = RenderMode::Video;
    options.hd_video.placeholder_for_unreadable_media = true;
    options.hd_video.decode_threads = 1;
    options.hd_video.preview = true;

    // One opening of a file for both pictures: a paused preview asks both
    // renderers for the same frame. Each decodes at its own size, the
    // preview at its quality's; at `Best` the two share one decoder.
    const auto shared = std::make_shared<quorel_render::video::pipeline::source::SharedSources>(
        quorel_render::video::pipeline::source::SharedSources::Settings{.placeholder_for_unreadable = true,
                                                                         .decode_threads = 1});
    options.video.shared_sources = shared;
    options.hd_video.shared_sources = shared;
    return options;
}

}  // namespace quorel::service::services::playback
