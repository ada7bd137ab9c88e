#include "quorel_audio_buffer/buffer.hpp"

#include <algorithm>
#include <tuple>

#include "quorel_sys/try.hpp"

namespace quorel_audio_buffer {

AudioBuffer::AudioBuffer(std::uint32_t sample_rate, std::uint32_t channels)
    : state_(std::make_shared<quorel_async::Mutex<AudioBufferState>>(
          AudioBufferState{.sample_rate = sample_rate, .channels = channels})) {}

boost::asio::awaitable<std::expected<void, AudioError>> AudioBuffer::write(
    std::shared_ptr<const quorel_sample::AudioSample> block) const {
    auto state = co_await state_->lock();
    co_return push(*state, *block);
}

std::expected<void, AudioError> AudioBuffer::push(AudioBufferState& state, const quorel_sample::AudioSample& block) {
    if (!state.pipeline) {
        // A failed build leaves no pipeline: the next write tries with its own block.
        auto pipeline = TRY(ResamplePipeline::create(ResampleConfig{
            .input_sample_rate = block.sample_rate(),
            .input_channels = block.channel_layout().channels(),
            .output_sample_rate = state.sample_rate,
            .output_channels = state.channels,
        }));
        state.pipeline.emplace(std::move(pipeline));
    }
    if (auto pushed = state.pipeline->push(block); !pushed) {
        return pushed;
    }
    for (;;) {
        auto pulled = TRY(state.pipeline->pull());
        if (!pulled) {
            break;
        }
        state.ready_frames += pulled->samples();
        state.ready.push_back(std::move(pulled));
    }
    const auto bound = static_cast<std::uint64_t>(kMaxQueuedSeconds * state.sample_rate);
    while (state.ready_frames > bound && !state.ready.empty()) {
        state.ready_frames -= state.ready.front()->samples();
        state.ready.pop_front();
    }
    return {};
}

std::expected<std::size_t, AudioError> AudioBuffer::read_blocking(std::span<float> target) const {
    auto state = state_->blocking_lock();
    if (!state->pipeline) {
        return 0;
    }
    std::size_t written = 0;
    while (true) {
        std::shared_ptr<const ResampledAudioSample> block;
        std::size_t offset = 0;
        if (state->pending) {
            std::tie(block, offset) = std::move(*state->pending);
            state->pending.reset();
        } else {
            if (state->ready.empty()) {
                return written;
            }
            block = std::move(state->ready.front());
            state->ready.pop_front();
            state->ready_frames -= block->samples();
        }
        const std::span<const float> values = block->values();
        if (offset >= values.size()) {
            continue;
        }
        // Checked before each value: a target that is full when a block
        // begins keeps that block pending at its offset.
        const std::size_t taken = std::min(values.size() - offset, target.size() - written);
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(offset), taken,
                    target.begin() + static_cast<std::ptrdiff_t>(written));
        written += taken;
        offset += taken;
        if (written == target.size() && offset < values.size()) {
            state->pending.emplace(std::move(block), offset);
            return written;
        }
        // The block is used up. Had the target filled exactly at its end,
        // the next block, if one is ready, now waits as pending from its
        // start.
    }
}

}  // namespace quorel_audio_buffer
