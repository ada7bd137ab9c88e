/*
 * Produces mono audio block by block along a timeline. A position counted in samples links the
 * calls: seek sets it from a time, and render asks the pipeline for the samples from there up to a
 * stop, then moves the position to that stop. An empty result means that the position has reached
 * the given duration, while an error leaves the position where it was.
 */
#include "quorel_render/audio/renderer.hpp"

#include <algorithm>
#include <limits>

#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_render::audio::renderer {

namespace {

constexpr std::string_view kAudioTarget = "quorel_render::audio";

// Clamps before the cast, since a negative index would wrap to a huge unsigned one: -1 gives 0
// here, not 2^64 - 1.
std::uint64_t at_least_zero(std::int64_t index) { return index > 0 ? static_cast<std::uint64_t>(index) : 0; }

}  // namespace

std::expected<AudioRenderer, std::string> AudioRenderer::create(AudioRendererOptions options) {
    if (options.stereo) {
        return std::unexpected("AudioRenderer only supports mono audio at the moment");
    }
    auto pipeline = TRY(pipeline::AudioPipeline::create(
        options.sample_rate, quorel_sample::AudioSampleChannelLayout::mono(), options.auto_noise_cancelling_speed,
        std::move(options.deepfilternet_path), std::move(options.nnnoiseless_path), options.skip_missing_noise_model));
    return AudioRenderer(std::move(pipeline), std::move(options.pool), options.sample_rate);
}

void AudioRenderer::seek(timeline::Ticks t) {
    if (t < timeline::Ticks{}) {
        quorel_log::warn(kAudioTarget, "Time must be >= 0 for audio decoding, but received {}", time_text(t));
        t = {};
    }
    position_ = at_least_zero(quorel_time::index_at(t, rate()));
}

std::expected<std::optional<std::shared_ptr<const frame::AudioFrameSample>>, RenderError> AudioRenderer::render(
    const timeline::Timeline& timeline, timeline::Ticks duration) {
    const std::uint64_t end = at_least_zero(quorel_time::count_before(duration, rate()));
    // The first test keeps the addition from wrapping near the top of the range. The last block is
    // cut short: with 100 samples left and a longer block size, it holds just those 100.
    const std::uint64_t stop = std::min(
        position_ > std::numeric_limits<std::uint64_t>::max() - kBlockFrames ? end : position_ + kBlockFrames, end);
    if (position_ >= stop) {
        return std::nullopt;
    }
    constexpr auto kMaxValue = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Checked before the casts to signed types below. The position needs no test of its own, as it
    // is smaller than stop by now.
    if (stop > kMaxValue || sample_rate_ > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(RenderError::of("out of range integral type conversion attempted"));
    }
    const auto rate = static_cast<std::int32_t>(sample_rate_);
    const quorel_time::Time start{.value = static_cast<std::int64_t>(position_), .timescale = rate};
    auto block = pipeline_.frame_in_range(start, {.value = static_cast<std::int64_t>(stop), .timescale = rate},
                                          timeline, pool());
    if (!block) {
        return std::unexpected(RenderError{{"Failed to render audio frame", std::move(block.error())}});
    }
    // Moved only after a success, so a call after a failed one tries the same samples again.
    position_ = stop;
    return std::make_shared<const frame::AudioFrameSample>(std::move(*block), start, sample_rate_);
}

}  // namespace quorel_render::audio::renderer
