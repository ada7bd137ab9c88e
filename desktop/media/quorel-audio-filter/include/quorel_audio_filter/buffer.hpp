#pragma once

// Reads of an exact number of frames from a node that delivers blocks of
// whatever size it chooses: the noise-cancelling filter reads its input
// through one, 480-frame hops when it denoises and 1024 frames when it
// passes audio through.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "quorel_audio_filter/source.hpp"

namespace quorel_audio_filter::buffer {

class AudioFilterBuffer {
public:
    // The block size in values, whatever the channel count.
    static constexpr std::size_t kBlockValues = 4096;

    explicit AudioFilterBuffer(std::shared_ptr<AudioGraphSource> inner) : inner_(std::move(inner)) {}

    // Seeks the inner node; on success the held block is dropped and the end
    // of the stream forgotten, on failure nothing changes.
    std::expected<void, Error> seek(std::int64_t position);

    // `frames` (at least 1) frames of `channels` values into the start of
    // `destination`: fewer only when the inner node ended first. The position
    // is that of the first frame written, even when the joined blocks do not
    // follow each other (that is logged as a warning).
    std::expected<ReadOutcome, Error> read_contiguous(std::uint64_t frames, std::uint32_t channels,
                                                      std::span<float> destination);

private:
    // The last block read from the inner node, `index` frames of it handed out.
    struct Block {
        std::array<float, kBlockValues> samples{};
        std::int64_t start = 0;
        std::uint64_t frames = 0;
        std::uint64_t index = 0;
    };

    std::shared_ptr<AudioGraphSource> inner_;
    Block block_;
    bool holding_ = false;
    bool ended_ = false;
    // An inner node that calls back into this buffer is a programming error.
    bool busy_ = false;
};

}  // namespace quorel_audio_filter::buffer
