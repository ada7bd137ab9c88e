/*
 * Holds a block of interleaved float samples, either in its own vector or in a shared pool buffer,
 * and gives both the same float view. allocate_audio_frame picks the storage and hands back
 * silence, which copy_from then overwrites in part and add mixes into. Mismatched shapes come back
 * as errors before a sample is written, so a failed call leaves the destination unchanged.
 * AudioFrameSample presents a frame as a sample and passes the pool buffer on by reference when
 * there is one.
 */
#include "quorel_render/audio/frame.hpp"

#include <algorithm>
#include <cstring>

#include "quorel_panic/panic.hpp"

namespace quorel_render::audio::frame {

namespace {

std::span<float> as_floats(std::span<std::byte> bytes) {
    // The pool's data starts after a 4-byte header, so floats are aligned.
    return {reinterpret_cast<float*>(bytes.data()), bytes.size() / sizeof(float)};
}

}  // namespace

// A frame in its own memory starts silent, so the parts that copy_from does not reach add nothing
// to a mix.
AudioFrame::AudioFrame(std::uint64_t frames, std::uint32_t channels)
    : storage_(std::vector<float>(frames * channels, 0.0F)), frames_(frames), channels_(channels) {}

// The buffer is taken over as it is, without clearing: the caller must have sized it for frames x
// channels floats and have filled or zeroed it.
AudioFrame::AudioFrame(quorel_shared_pool::SharedBuffer buffer, std::uint64_t frames, std::uint32_t channels)
    : storage_(std::move(buffer)), frames_(frames), channels_(channels) {}

std::span<float> AudioFrame::values() {
    if (auto* owned = std::get_if<std::vector<float>>(&storage_)) {
        return *owned;
    }
    return as_floats(std::get<quorel_shared_pool::SharedBuffer>(storage_).bytes());
}

std::span<const float> AudioFrame::values() const {
    if (const auto* owned = std::get_if<std::vector<float>>(&storage_)) {
        return *owned;
    }
    const auto bytes = std::get<quorel_shared_pool::SharedBuffer>(storage_).data();
    return {reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float)};
}

// Null for a frame that owns its vector; FrameData::shared() relies on this to tell the two kinds
// apart.
const quorel_shared_pool::SharedBuffer* AudioFrame::pooled() const {
    return std::get_if<quorel_shared_pool::SharedBuffer>(&storage_);
}

std::expected<void, std::string> AudioFrame::copy_from(const AudioFrame& source, std::uint64_t destination_offset,
                                                       std::uint64_t count) {
    if (channels_ != source.channels_) {
        return std::unexpected("Cannot copy audio frames with different channel counts");
    }
    const std::uint64_t room = sample_count();
    // Offset and count are in frames. The offset is compared first so that the subtraction cannot
    // wrap, and the two are not summed, which could overflow: with room for 480 and an offset of
    // 400, a count of 100 is refused because only 80 are left.
    if (destination_offset > room || count > room - destination_offset) {
        return std::unexpected("Cannot copy audio frame that exceeds the destination frame");
    }
    if (source.sample_count() < count) {
        return std::unexpected("Cannot copy audio frame that exceeds the source frame: self " + std::to_string(count) +
                               " - other: " + std::to_string(source.sample_count()));
    }
    const auto from = source.values().first(count * channels_);
    // Frames become float indexes here: in stereo, an offset of 200 frames starts at float 400.
    std::copy(from.begin(), from.end(), values().begin() + static_cast<std::ptrdiff_t>(destination_offset * channels_));
    return {};
}

std::expected<void, std::string> AudioFrame::add(const AudioFrame& other) {
    if (channels_ != other.channels_) {
        return std::unexpected("Cannot add audio frames with different channel counts. Self " +
                               std::to_string(channels_) + " other " + std::to_string(other.channels_));
    }
    if (frames_ != other.frames_) {
        return std::unexpected("Cannot add audio frames with different sample counts. Self " +
                               std::to_string(frames_) + " other " + std::to_string(other.frames_));
    }
    const std::span<float> sum = values();
    const std::span<const float> addend = other.values();
    const std::size_t count = std::min(sum.size(), addend.size());
    // __restrict promises that the two spans do not overlap, so a frame must not be added to
    // itself. The sums are not clamped and can leave the range -1 to 1.
    float* __restrict out = sum.data();
    const float* __restrict in = addend.data();
    for (std::size_t i = 0; i < count; ++i) {
        out[i] += in[i];
    }
    return {};
}

std::expected<AudioFrame, std::string> allocate_audio_frame(std::uint64_t frames,
                                                            quorel_sample::AudioSampleChannelLayout layout,
                                                            const quorel_shared_pool::ProducerPool* pool) {
    const std::uint32_t channels = layout.channels();
    if (pool == nullptr) {
        return AudioFrame(frames, channels);
    }
    // The pool counts in bytes: 480 stereo frames ask for 480 x 2 x 4 = 3840.
    auto buffer = pool->allocate(frames * channels * sizeof(float));
    if (!buffer) {
        return std::unexpected(std::move(buffer.error().message));
    }
    // A pool buffer may still hold an older block.
    std::memset(buffer->bytes().data(), 0, buffer->bytes().size());
    return AudioFrame(std::move(*buffer), frames, channels);
}

quorel_sample::AudioSampleChannelLayout AudioFrameSample::channel_layout() const {
    switch (frame_.channels()) {
        case 1:
            return quorel_sample::AudioSampleChannelLayout::mono();
        case 2:
            return quorel_sample::AudioSampleChannelLayout::stereo();
        default:
            quorel_panic::panic("Unsupported channel count");
    }
}

std::unique_ptr<quorel_sample::AudioSampleData> AudioFrameSample::data() const {
    class FrameData final : public quorel_sample::AudioSampleData {
    public:
        explicit FrameData(const AudioFrame& frame) : frame_(frame) {}
        std::span<const float> samples() const override { return frame_.values(); }
        std::optional<quorel_shared_pool::SharedBufferRef> shared() const override {
            if (const auto* buffer = frame_.pooled()) {
                return buffer->buffer_ref();
            }
            return std::nullopt;
        }

    private:
        // Borrowed from the AudioFrameSample, so the data must not outlive the sample it came
        // from.
        const AudioFrame& frame_;
    };
    return std::make_unique<FrameData>(frame_);
}

}  // namespace quorel_render::audio::frame
