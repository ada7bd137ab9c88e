#pragma once

// Mixing the audio layers of a render timeline over a range of samples. Each
// media file has one source around its audio graph, shared by every segment
// that plays it; the source caches processed chunks so that consecutive
// ranges are read forward without seeking, and repositions its graph with a
// lead-in when the cache cannot serve a range or the settings changed.
// All times are sample indexes with the sample rate as timescale; a range is
// [start, end). Everything here is used by one thread at a time.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quorel_audio_filter_noise_cancelling/filter.hpp"
#include "quorel_render/audio/frame.hpp"
#include "quorel_render/audio/graph.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_time/time.hpp"

namespace quorel_render::audio::pipeline {

// Called with the position of every graph seek, for diagnostics.
using SeekObserver = std::function<void(std::int64_t position)>;

// One processed piece read from a graph, with the settings it was read with.
struct AudioChunk {
    static constexpr std::size_t kValues = 8192;

    std::int64_t start = 0;
    std::array<float, kValues> values{};
    std::uint64_t frames = 0;
    graph::AudioSettings settings;
};

// The reader of one media file.
class AudioSource {
public:
    // The cache holds at most this many chunks after a read.
    static constexpr std::size_t kCachedChunks = 11;
    // Samples read before a range's start after a seek, so the filters settle.
    static constexpr std::int64_t kLeadIn = 2000;

    AudioSource(graph::AudioGraph graph, std::shared_ptr<const SeekObserver> on_seek)
        : graph_(std::move(graph)), on_seek_(std::move(on_seek)) {}

    // The range in the graph's layout, with the settings applied.
    std::expected<frame::AudioFrame, std::string> read_range(quorel_time::Time start, quorel_time::Time end,
                                                             const graph::AudioSettings& settings);

    std::size_t cached_chunks() const { return cache_.size(); }

private:
    using Chunks = std::vector<std::shared_ptr<const AudioChunk>>;

    std::expected<void, std::string> reposition(std::int64_t start, const graph::AudioSettings& settings);
    std::expected<void, std::string> read_forward(std::int64_t start, std::int64_t end,
                                                  const graph::AudioSettings& settings, Chunks& collected);
    void assemble(std::int64_t start, std::int64_t end, const Chunks& collected, frame::AudioFrame& output) const;
    // Where what the graph has read since its last seek ends: the stream's
    // end once it ended.
    std::int64_t read_to() const;

    static constexpr std::int64_t kNothingKnown = std::numeric_limits<std::int64_t>::max();

    graph::AudioGraph graph_;
    std::shared_ptr<const SeekObserver> on_seek_;
    std::deque<std::shared_ptr<const AudioChunk>> cache_;  // oldest first
    bool ended_ = false;
    // The cache holds everything the graph gave from here up to `read_to()`.
    std::int64_t known_from_ = kNothingKnown;
};

// What a segment reads from: a media file's source, or silence for a segment
// without a path.
class PipelineAudioSource {
public:
    static std::shared_ptr<PipelineAudioSource> empty() { return std::make_shared<PipelineAudioSource>(); }
    static std::shared_ptr<PipelineAudioSource> graph(AudioSource source) {
        return std::make_shared<PipelineAudioSource>(std::move(source));
    }

    PipelineAudioSource() = default;
    explicit PipelineAudioSource(AudioSource source) : source_(std::move(source)) {}

    // A media source is entered by one caller at a time; entering it again
    // while it reads is a broken invariant. Silence is one channel.
    std::expected<frame::AudioFrame, std::string> read_range(quorel_time::Time start, quorel_time::Time end,
                                                             const graph::AudioSettings& settings);

private:
    std::optional<AudioSource> source_;
    bool in_use_ = false;
};

class AudioPipeline {
public:
    // Makes the shared model slots (nothing is loaded yet). The rate is not
    // checked here: any but 48 kHz fails on the first media segment. With
    // `skip_missing_noise_model`, `Quality` without the DeepFilterNet model
    // installed passes the audio through instead of failing.
    static std::expected<AudioPipeline, std::string> create(
        std::uint32_t sample_rate, quorel_sample::AudioSampleChannelLayout layout, bool auto_noise_cancelling_speed,
        std::optional<std::filesystem::path> deepfilternet_path,
        std::optional<std::filesystem::path> nnnoiseless_path, bool skip_missing_noise_model = false);

    // The sum of the timeline's audio layers over [start, end): end − start
    // frames in the pipeline's layout, in a buffer of `pool` when one is
    // given. Not clipped or normalised; what no segment covers is silence.
    std::expected<frame::AudioFrame, std::string> frame_in_range(quorel_time::Time start, quorel_time::Time end,
                                                                 const timeline::Timeline& timeline,
                                                                 const quorel_shared_pool::ProducerPool* pool = nullptr);

    // The one source of a media file, made on its first use and kept while
    // a timeline plays it; a file that fails to open is tried again next time.
    std::expected<std::shared_ptr<PipelineAudioSource>, std::string> graph_for_segment(const std::string& path);
    // Closes the sources of files no segment of `timeline` plays.
    void release_unused(const timeline::Timeline& timeline);
    std::size_t size() const { return sources_.size(); }

    void set_seek_observer(SeekObserver observer) { *on_seek_ = std::move(observer); }

    std::uint32_t sample_rate() const { return sample_rate_; }
    quorel_sample::AudioSampleChannelLayout layout() const { return layout_; }

private:
    AudioPipeline(quorel_audio_filter_noise_cancelling::NoiseCancellingModels models, std::uint32_t sample_rate,
                  quorel_sample::AudioSampleChannelLayout layout, bool auto_noise_cancelling_speed)
        : models_(std::move(models)),
          sample_rate_(sample_rate),
          layout_(layout),
          auto_noise_cancelling_speed_(auto_noise_cancelling_speed) {}

    quorel_audio_filter_noise_cancelling::NoiseCancellingModels models_;
    std::map<std::string, std::shared_ptr<PipelineAudioSource>, std::less<>> sources_;
    std::shared_ptr<PipelineAudioSource> empty_ = PipelineAudioSource::empty();
    std::uint32_t sample_rate_;
    quorel_sample::AudioSampleChannelLayout layout_;
    bool auto_noise_cancelling_speed_;
    std::shared_ptr<SeekObserver> on_seek_ = std::make_shared<SeekObserver>();
};

}  // namespace quorel_render::audio::pipeline
