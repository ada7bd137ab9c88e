/*
 * Mixes the audio layers of a timeline into one frame for a range of sample indexes.
 * frame_in_range fills a silent block per layer from its segments and adds it to the output, so
 * segments within a layer overwrite each other while layers sum. Sources are opened by
 * graph_for_segment on first use and stay in sources_ under their path until release_unused finds
 * that the timeline no longer names them.
 */
#include "quorel_render/audio/pipeline.hpp"

#include <algorithm>
#include <limits>

#include "quorel_panic/panic.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_render::audio::pipeline {

namespace {

// A sum overflows only when both operands have the same sign, so the sign of `b` tells which limit
// was passed: the maximum plus 1 stays the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// Here the direction is reversed: subtracting a negative `b` can only overflow upwards, so 0 minus
// the minimum gives the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

}  // namespace

std::expected<AudioPipeline, std::string> AudioPipeline::create(
    std::uint32_t sample_rate, quorel_sample::AudioSampleChannelLayout layout, bool auto_noise_cancelling_speed,
    std::optional<std::filesystem::path> deepfilternet_path, std::optional<std::filesystem::path> nnnoiseless_path,
    bool skip_missing_noise_model) {
    using quorel_audio_filter_noise_cancelling::MissingModel;
    // PassThrough or Fail decides what a missing model means here.
    auto models = quorel_audio_filter_noise_cancelling::NoiseCancellingModels::create(
        std::move(deepfilternet_path), std::move(nnnoiseless_path),
        skip_missing_noise_model ? MissingModel::PassThrough : MissingModel::Fail);
    if (!models) {
        return std::unexpected(std::move(models.error().message));
    }
    return AudioPipeline(std::move(*models), sample_rate, layout, auto_noise_cancelling_speed);
}

// Segments with the same path share one source, and with it one decoder position. A file that
// fails to open is not stored, so the next call tries it again.
std::expected<std::shared_ptr<PipelineAudioSource>, std::string> AudioPipeline::graph_for_segment(
    const std::string& path) {
    if (const auto found = sources_.find(path); found != sources_.end()) {
        return found->second;
    }
    auto graph = graph::AudioGraph::create(path, sample_rate_, layout_, models_, auto_noise_cancelling_speed_);
    if (!graph) {
        return std::unexpected(std::move(graph.error()));
    }
    auto source = PipelineAudioSource::graph(AudioSource(std::move(*graph), on_seek_));
    sources_.emplace(path, source);
    return source;
}

// Drops the pipeline's reference to each source whose path no segment in any layer uses. A segment
// without a path matches no entry.
void AudioPipeline::release_unused(const timeline::Timeline& timeline) {
    std::erase_if(sources_, [&timeline](const auto& entry) {
        return std::none_of(timeline.audio_layers.begin(), timeline.audio_layers.end(), [&entry](const auto& layer) {
            return std::any_of(layer->segments.begin(), layer->segments.end(),
                               [&entry](const auto& segment) { return segment->path == entry.first; });
        });
    });
}

std::expected<frame::AudioFrame, std::string> AudioPipeline::frame_in_range(
    quorel_time::Time start, quorel_time::Time end, const timeline::Timeline& timeline,
    const quorel_shared_pool::ProducerPool* pool) {
    // Wrong timescales panic, while a reversed range below is returned as an error.
    if (start.timescale != static_cast<std::int32_t>(sample_rate_)) {
        quorel_panic::panic("Invalid start timescale");
    }
    if (end.timescale != start.timescale) {
        quorel_panic::panic("Invalid end timescale");
    }
    const std::int64_t s = start.value;
    const std::int64_t e = end.value;
    if (e < s) {
        return std::unexpected("Invalid audio range: end " + std::to_string(e) + " is before start " +
                               std::to_string(s));
    }
    // Cannot go negative after the check above. An empty range gives 0 frames, and each segment is
    // then skipped because `to` cannot exceed `from`.
    const auto frames = static_cast<std::uint64_t>(e - s);
    auto output = frame::allocate_audio_frame(frames, layout_, pool);
    if (!output) {
        return output;
    }

    // A segment plays the samples that start within it; the lookup's range
    // holds every segment that has one of [s, e).
    const quorel_time::Rate rate{sample_rate_};
    const auto tick_at_or_before = [this](std::int64_t sample) {
        return timeline::Ticks{sample * quorel_time::kTicksPerSecond / static_cast<std::int64_t>(sample_rate_)};
    };
    const timeline::Ticks first = tick_at_or_before(s);
    // The end lies one tick past that of the last sample, e - 1: for [0, 480) the lookup runs from
    // the tick of sample 0 to just after that of sample 479.
    const timeline::Ticks after_last = e > s ? tick_at_or_before(e - 1) + timeline::Ticks{1} : first;
    for (const auto& layer : timeline.audio_layers) {
        // Starts silent for each layer, so gaps between segments stay silent. It is scratch
        // memory, so only the output takes a pool buffer.
        frame::AudioFrame block(frames, layout_.channels());
        for (const auto& segment : timeline.audio_segments_in(first, after_last, layer->name)) {
            std::shared_ptr<PipelineAudioSource> source = empty_;
            if (segment->path) {
                auto found = TRY(graph_for_segment(*segment->path));
                source = std::move(found);
            }
            // Start and end go through the same count_before, so two segments that meet at one
            // time get the same index there and neither overlap nor leave a gap.
            const std::int64_t segment_start = quorel_time::count_before(segment->segment_start_time, rate);
            const std::int64_t media_start = quorel_time::count_before(segment->media_start_time, rate);
            const std::int64_t from = std::max(segment_start, s);
            const std::int64_t to = std::min(quorel_time::count_before(segment->segment_end_time, rate), e);
            if (to <= from) {
                // Shorter than a sample once in sample indexes.
                continue;
            }
            // Moves the clipped range into the media. For s = 1000 and e = 1480, a segment
            // starting at 1200 with media start 500 that runs past e gives media 500 to 780,
            // copied to offset 200 of the block.
            const std::int64_t media_from = saturating_add(media_start, saturating_sub(from, segment_start));
            const std::int64_t media_to = saturating_add(media_start, saturating_sub(to, segment_start));
            // The settings go along with each read because segments sharing a source may differ in
            // volume or noise cancelling.
            auto span = source->read_range(quorel_time::Time{media_from, start.timescale},
                                           quorel_time::Time{media_to, start.timescale},
                                           graph::AudioSettings{segment->volume, segment->noise_cancelling_strength,
                                                                segment->noise_cancelling_mode});
            if (!span) {
                return std::unexpected("Failed to get audio frame in range: " + span.error());
            }
            // A span with fewer than to - from samples is refused by copy_from, which fails the
            // whole frame.
            if (auto copied = block.copy_from(*span, static_cast<std::uint64_t>(from - s),
                                              static_cast<std::uint64_t>(to - from));
                !copied) {
                return std::unexpected(std::move(copied.error()));
            }
        }
        // Both frames were made from the same `frames` and layout_, so their shapes match.
        TRY(output->add(block));
    }
    return output;
}

}  // namespace quorel_render::audio::pipeline
