#pragma once

// A node of an audio graph: pulled by the node after it, it pulls from the
// node before it. Audio is interleaved 32-bit floats, a frame one value per
// channel; positions are frame indexes at the graph's sample rate. A graph
// and its nodes are used from one thread at a time.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace quorel_audio_filter {

// A message with its causes after it: "context: cause".
struct Error {
    std::string message;
};

struct Data {
    std::int64_t position = 0;  // of the first frame written
    std::uint64_t frames = 0;
    friend bool operator==(const Data&, const Data&) = default;
};

// Nothing more until the node is sought again.
struct End {
    friend bool operator==(const End&, const End&) = default;
};

using ReadOutcome = std::variant<Data, End>;

class AudioGraphSource {
public:
    virtual ~AudioGraphSource() = default;

    virtual std::expected<void, Error> seek(std::int64_t position) = 0;
    // Writes `frames` x `channels` values of `Data` at the start of `buffer`,
    // never more than it holds. A node that plays straight on returns blocks
    // that follow each other (position + frames is the next position).
    virtual std::expected<ReadOutcome, Error> read(std::uint32_t channels, std::span<float> buffer) = 0;
};

}  // namespace quorel_audio_filter
