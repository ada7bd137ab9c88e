/*
 * Presents one block of packed float audio through the AudioSample interface. Layout, rate, frame
 * count and time are fixed at construction, and data() hands out a small view that checks which
 * kind of storage the block holds and reads the values from there.
 */
#pragma once

// The tool's audio blocks: values in private memory, or filling one buffer of
// a producer pool (then the block is shared by reference).

#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quorel_sample/audio.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_media_tool {

class BlockAudioSample final : public quorel_sample::AudioSample {
public:
    using Storage = std::variant<std::vector<float>, quorel_shared_pool::SharedBuffer>;

    // The frame count is taken as given and not derived from the storage, so the caller has to
    // keep the two in step.
    BlockAudioSample(quorel_sample::AudioSampleChannelLayout layout, std::uint32_t rate, std::uint64_t frames,
                     quorel_time::Time time, Storage storage)
        : layout_(layout), rate_(rate), frames_(frames), time_(time), storage_(std::move(storage)) {}

    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return rate_; }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override { return layout_; }
    quorel_time::Time time() const override { return time_; }
    std::uint64_t samples() const override { return frames_; }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override { return std::make_unique<Data>(*this); }

private:
    // Refers to the block and copies no values, so neither this view nor its spans may outlive the
    // block.
    class Data final : public quorel_sample::AudioSampleData {
    public:
        explicit Data(const BlockAudioSample& sample) : sample_(sample) {}
        std::span<const float> samples() const override {
            if (const auto* values = std::get_if<std::vector<float>>(&sample_.storage_)) {
                return *values;
            }
            const auto bytes = std::get<quorel_shared_pool::SharedBuffer>(sample_.storage_).data();
            // The buffer's size is in bytes: 4096 bytes give 1024 values. The whole buffer counts,
            // whatever frames_ says.
            return {reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float)};
        }
        std::optional<quorel_shared_pool::SharedBufferRef> shared() const override {
            // Private values have no pool buffer to refer to, so they give nothing here.
            if (const auto* buffer = std::get_if<quorel_shared_pool::SharedBuffer>(&sample_.storage_)) {
                return buffer->buffer_ref();
            }
            return std::nullopt;
        }

    private:
        const BlockAudioSample& sample_;
    };

    quorel_sample::AudioSampleChannelLayout layout_;
    std::uint32_t rate_;
    std::uint64_t frames_;
    quorel_time::Time time_;
    Storage storage_;
};

}  // namespace quorel_media_tool
