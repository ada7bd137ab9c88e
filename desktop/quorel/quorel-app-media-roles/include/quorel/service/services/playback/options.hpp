#pragma once

// What each of the playback service's renderer threads renders: the preview
// at the resolution divided by the playback quality's divisor, the HD preview
// at the full resolution, and mono 48 kHz audio through the noise-cancelling
// models.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "quorel_render/renderer.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_store {
enum class PlaybackQuality : std::uint8_t;
}

namespace quorel::service::services::playback {

// Best 1, Balanced 1.5, Fast 2, Fastest 3.
float preview_divisor(quorel_store::PlaybackQuality quality);

struct PlaybackRendererOptions {
    quorel_render::renderer::RendererOptions video;
    quorel_render::renderer::RendererOptions audio;
    quorel_render::renderer::RendererOptions hd_video;
};

struct PlaybackOptionInputs {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    quorel_store::PlaybackQuality quality;
    std::filesystem::path deep_filter_model_path;
    std::filesystem::path recurrent_model_path;
    // The normal pool takes the preview frames and the audio blocks, the HD
    // pool the full-size frames; without them they are private memory.
    std::optional<quorel_shared_pool::ProducerPool> pool;
    std::optional<quorel_shared_pool::ProducerPool> hd_pool;
};

PlaybackRendererOptions playback_renderer_options(PlaybackOptionInputs inputs);

}  // namespace quorel::service::services::playback
