#pragma once

// The audio part that a renderer owns: its pipeline, the pool its blocks go
// to and the sample position the renderer moves.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quorel_render/audio/frame.hpp"
#include "quorel_render/audio/pipeline.hpp"
#include "quorel_render/error.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_render::audio::renderer {

struct AudioRendererOptions {
    std::optional<std::filesystem::path> deepfilternet_path;
    std::optional<std::filesystem::path> nnnoiseless_path;
    std::optional<quorel_shared_pool::ProducerPool> pool;
    std::uint32_t sample_rate = 48000;
    bool stereo = false;
    // Mode Auto takes the fast model (the preview) rather than the
    // DeepFilterNet-style one (the export).
    bool auto_noise_cancelling_speed = false;
    // `Quality` without the DeepFilterNet model installed passes the audio
    // through (the preview) instead of failing (the export).
    bool skip_missing_noise_model = false;
};

class AudioRenderer {
public:
    static constexpr std::uint64_t kBlockFrames = 1024;

    // Mono only: the stereo flag fails with "AudioRenderer only supports mono
    // audio at the moment".
    static std::expected<AudioRenderer, std::string> create(AudioRendererOptions options);

    pipeline::AudioPipeline& pipeline() { return pipeline_; }
    const quorel_shared_pool::ProducerPool* pool() const { return pool_ ? &*pool_ : nullptr; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    quorel_sample::AudioSampleChannelLayout layout() const { return quorel_sample::AudioSampleChannelLayout::mono(); }

    std::uint64_t position() const { return position_; }
    quorel_time::Rate rate() const { return {sample_rate_}; }
    // The time of the next block.
    timeline::Ticks time() const { return quorel_time::start_of(static_cast<std::int64_t>(position_), rate()); }

    // To the sample that plays at `t`. A negative time is logged and taken as 0.
    void seek(timeline::Ticks t);
    // The mix of the next (at most) 1024 samples of the timeline, then the
    // position moves past them; none from the end of the timeline on. The
    // last block ends with the last sample that starts before the duration.
    std::expected<std::optional<std::shared_ptr<const frame::AudioFrameSample>>, RenderError> render(
        const timeline::Timeline& timeline, timeline::Ticks duration);

private:
    AudioRenderer(pipeline::AudioPipeline pipeline, std::optional<quorel_shared_pool::ProducerPool> pool,
                  std::uint32_t sample_rate)
        : pipeline_(std::move(pipeline)), pool_(std::move(pool)), sample_rate_(sample_rate) {}

    pipeline::AudioPipeline pipeline_;
    std::optional<quorel_shared_pool::ProducerPool> pool_;
    std::uint32_t sample_rate_;
    std::uint64_t position_ = 0;  // in samples
};

}  // namespace quorel_render::audio::renderer
