/*
 * Re-blocks audio: copies what is left of the held block into the destination, then pulls blocks
 * from the inner node until the requested frames are there or the node ends. A block longer than
 * needed stays held, with `index` marking where the next call resumes, so that call may not need
 * the inner node at all. The end is remembered until a successful seek clears it together with the
 * held block. Seeking and reading take the same guard, so neither can run inside the other.
 */
#include "quorel_audio_filter/buffer.hpp"

#include <algorithm>
#include <optional>

#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_audio_filter::buffer {

namespace {

constexpr std::string_view kTarget = "quorel_audio_filter::buffer";

// Exclusive use of the buffer's state for one call, the inner node's included.
class InUse {
public:
    explicit InUse(bool& busy) : busy_(busy) {
        if (busy_) {
            quorel_panic::panic("AudioFilterBuffer entered again while in use");
        }
        busy_ = true;
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    // Runs on error returns too, so a failed call does not leave the buffer marked as in use.
    ~InUse() { busy_ = false; }

private:
    bool& busy_;
};

}  // namespace

std::expected<void, Error> AudioFilterBuffer::seek(std::int64_t position) {
    const InUse in_use(busy_);
    auto sought = inner_->seek(position);
    if (sought) {
        holding_ = false;
        ended_ = false;
    }
    return sought;
}

std::expected<ReadOutcome, Error> AudioFilterBuffer::read_contiguous(std::uint64_t frames, std::uint32_t channels,
                                                                     std::span<float> destination) {
    const InUse in_use(busy_);
    // frames x channels > size, without the product overflowing.
    if (channels != 0 && frames > destination.size() / channels) {
        return std::unexpected(Error{"Buffer is too small. Requested " + std::to_string(frames) +
                                     " samples, but buffer only has size " + std::to_string(destination.size())});
    }
    if (ended_) {
        return End{};
    }

    // Offsets into a held block use this call's width, so calls that share a block must pass the
    // same channel count.
    const std::size_t width = channels;
    std::uint64_t copied = 0;
    std::optional<std::int64_t> first_position;
    // Hands out `count` frames of the held block after the `copied` ones.
    const auto hand_out = [&](std::uint64_t count) {
        const auto from = block_.samples.begin() + static_cast<std::ptrdiff_t>(block_.index * width);
        std::copy(from, from + static_cast<std::ptrdiff_t>(count * width),
                  destination.begin() + static_cast<std::ptrdiff_t>(copied * width));
        block_.index += count;
        copied += count;
    };

    if (holding_ && block_.index < block_.frames) {
        first_position = block_.start + static_cast<std::int64_t>(block_.index);
        hand_out(std::min(frames, block_.frames - block_.index));
        if (copied == frames) {
            return Data{*first_position, frames};
        }
    }

    for (;;) {
        // Cleared before the read overwrites the samples, so a failed read leaves no block that a
        // later call would hand out.
        holding_ = false;
        block_.samples.fill(0.0F);
        auto outcome = TRY(inner_->read(channels, block_.samples));
        const Data* data = std::get_if<Data>(&outcome);
        if (data == nullptr) {
            // A short read still returns its frames; the next call then reports the end without
            // asking the inner node.
            ended_ = true;
            if (copied > 0) {
                return Data{*first_position, copied};
            }
            return End{};
        }
        // Checked before the copy, which would otherwise run past the array. Stereo allows 4096 /
        // 2 = 2048 frames.
        if (channels != 0 && data->frames > kBlockValues / channels) {
            quorel_panic::panic("Audio node reported {} frames of {} channels, more than its buffer of {} values",
                                data->frames, channels, kBlockValues);
        }
        if (first_position && *first_position + static_cast<std::int64_t>(copied) != data->position) {
            quorel_log::warn(kTarget, "Buffered audio is not contiguous. Expected {} but got {}",
                             *first_position + static_cast<std::int64_t>(copied), data->position);
        }
        holding_ = true;
        block_.start = data->position;
        block_.frames = data->frames;
        block_.index = 0;
        // An empty block neither ends the read nor sets the position returned.
        if (data->frames == 0) {
            continue;
        }
        if (!first_position) {
            first_position = data->position;
        }
        hand_out(std::min(frames - copied, data->frames));
        if (copied == frames) {
            return Data{*first_position, frames};
        }
    }
}

}  // namespace quorel_audio_filter::buffer
