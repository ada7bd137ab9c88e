#pragma once

// Converts producers' audio blocks to the output stream's rate and channel
// count (FFmpeg's resampler) and re-blocks the result into 1024-frame blocks
// (an FFmpeg filter graph: abuffer "in" -> anull -> abuffersink "out"). The
// FFmpeg objects stay inside; one pipeline is used by one thread at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quorel_audio_buffer/error.hpp"
#include "quorel_sample/audio.hpp"

namespace quorel_audio_buffer {

// Every block the graph hands out holds this many frames.
inline constexpr int kBlockFrames = 1024;

struct ResampleConfig {
    std::uint32_t input_sample_rate = 0;
    std::uint32_t input_channels = 0;
    std::uint32_t output_sample_rate = 0;
    std::uint32_t output_channels = 0;

    friend bool operator==(const ResampleConfig&, const ResampleConfig&) = default;
};

// A block pulled from the pipeline: its values are owned, its time is 1/1
// (readers use only the values).
class ResampledAudioSample final : public quorel_sample::AudioSample {
public:
    ResampledAudioSample(std::vector<float> data, quorel_sample::AudioSampleChannelLayout layout, std::uint64_t samples,
                         std::uint32_t sample_rate)
        : data_(std::move(data)), channel_layout_(layout), samples_(samples), sample_rate_(sample_rate) {}

    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return sample_rate_; }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override { return channel_layout_; }
    quorel_time::Time time() const override { return quorel_time::Time{1, 1}; }
    std::uint64_t samples() const override { return samples_; }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override;

    // The same values as `data()`, without the view object.
    std::span<const float> values() const { return data_; }

private:
    std::vector<float> data_;
    quorel_sample::AudioSampleChannelLayout channel_layout_;
    std::uint64_t samples_;
    std::uint32_t sample_rate_;
};

// The arguments of the graph's source, which runs at the output rate, in
// packed float and the output layout: "time_base=1/R:sample_rate=R:
// sample_fmt=flt:channel_layout=<FFmpeg's description of the layout>".
std::expected<std::string, AudioError> source_arguments(std::uint32_t output_sample_rate,
                                                        std::uint32_t output_channels);

// The room in frames of the resampler's output for a block of `input_frames`:
// the input count when the rate goes down, else ratio x count + 10.
int output_room(const ResampleConfig& config, int input_frames);

class ResamplePipeline {
public:
    static std::expected<ResamplePipeline, AudioError> create(const ResampleConfig& config);

    ResamplePipeline(ResamplePipeline&&) noexcept;
    ResamplePipeline& operator=(ResamplePipeline&&) noexcept;
    // Frees the graph, then the resampler.
    ~ResamplePipeline();

    const ResampleConfig& config() const;

    // Resamples the block and queues the result in the graph. A block of
    // another rate or channel count than the first is refused ("unable to
    // resample audio").
    std::expected<void, AudioError> push(const quorel_sample::AudioSample& block);
    // The next 1024-frame block, or null while no whole block is queued.
    std::expected<std::shared_ptr<const ResampledAudioSample>, AudioError> pull();

private:
    struct Impl;
    explicit ResamplePipeline(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorel_audio_buffer
