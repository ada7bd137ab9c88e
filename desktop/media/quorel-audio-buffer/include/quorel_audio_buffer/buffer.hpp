#pragma once

// The queue between the code that produces playback audio and the audio
// output callback. Writers (asynchronous tasks) hand it blocks at their own
// rate and channel count; it converts them to the output's and keeps them as
// 1024-frame blocks until the output callback's thread reads interleaved
// floats. Blocks play in the order they were written, never mixed.

#include <cstddef>
#include <deque>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/mutex.hpp"
#include "quorel_audio_buffer/error.hpp"
#include "quorel_audio_buffer/pipeline.hpp"

namespace quorel_audio_buffer {

// At most this much audio waits for the output: a writer that runs ahead of
// the device (or writes while nothing plays) loses its oldest blocks rather
// than growing the queue and the delay for ever.
inline constexpr double kMaxQueuedSeconds = 1.5;

struct AudioBufferState {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    // Blocks out of the pipeline, oldest first, and their frames in all.
    std::deque<std::shared_ptr<const ResampledAudioSample>> ready;
    std::uint64_t ready_frames = 0;
    // The block the reader has begun to copy and the index of its next
    // unread value (in values, not frames).
    std::optional<std::pair<std::shared_ptr<const ResampledAudioSample>, std::size_t>> pending;
    // Built by the first write that succeeds in building it, then kept: a
    // later block of another rate or channel count is refused, not adapted
    // to. Declared after `pending` so that it goes first.
    std::optional<ResamplePipeline> pipeline;
};

// A shared handle: copies refer to one state, which lives until the last
// copy goes.
class AudioBuffer {
public:
    // Output rate in Hz and channel count, fixed for the buffer's life.
    AudioBuffer(std::uint32_t sample_rate, std::uint32_t channels);

    // Queues one block; the first write builds the pipeline from it. The
    // block is released when the write ends. Past `kMaxQueuedSeconds` of
    // queued audio the oldest blocks are dropped.
    boost::asio::awaitable<std::expected<void, AudioError>> write(
        std::shared_ptr<const quorel_sample::AudioSample> block) const;

    // The body of a write, for a state already locked.
    static std::expected<void, AudioError> push(AudioBufferState& state, const quorel_sample::AudioSample& block);

    // Fills `target` from its start with queued values and returns how many
    // it wrote; never waits for audio, only for the lock. Values beyond the
    // count are left as they were. Only for threads that do not drive
    // asynchronous tasks (fatal there).
    std::expected<std::size_t, AudioError> read_blocking(std::span<float> target) const;

private:
    std::shared_ptr<quorel_async::Mutex<AudioBufferState>> state_;
};

}  // namespace quorel_audio_buffer
