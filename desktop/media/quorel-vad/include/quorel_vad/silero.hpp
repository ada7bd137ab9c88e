#pragma once

// The Silero voice-activity detector: finds the stretches of speech in mono
// 16 kHz audio with the Silero VAD model run by ONNX Runtime. Chunks of 480
// samples (30 ms) are classified one after the other with the model's
// recurrent state carried over, and every run of speech chunks becomes one
// segment. Widening and merging the segments is the caller's business.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel_vad {

inline constexpr std::size_t kChunkSamples = 480;
inline constexpr int kSampleRate = 16000;
// A chunk is speech when the model's probability is strictly above this.
inline constexpr float kSpeechThreshold = 0.2f;

struct SileroError {
    std::string message;
};

// One detection's result.
struct SpeechSegments {
    // (start, end) in fixed-point time (1 = 1/10 000 s; a chunk is 300),
    // ascending, never overlapping or touching. A segment that reaches the
    // last, zero-filled chunk ends at that chunk's end, after `duration`.
    std::vector<std::pair<std::int64_t, std::int64_t>> segments;
    // The signal's length in seconds: samples / 16000.
    double duration = 0.0;
};

class Silero {
public:
    // Loads the model (one intra-op and one inter-op thread, on the CPU) with
    // zero recurrent state. Fails with "Model path does not exist: <path>",
    // or with ONNX Runtime's message when it cannot be set up or refuses the
    // model.
    static std::expected<Silero, SileroError> create(std::string_view model_path);

    Silero(Silero&&) noexcept;
    Silero& operator=(Silero&&) noexcept;
    ~Silero();

    // The speech segments of `samples` (mono, 16 kHz). The recurrent state
    // goes on from where the previous detection left it; it is never reset.
    // A failed detection returns no partial result.
    std::expected<SpeechSegments, SileroError> speech_segments(std::span<const float> samples);

private:
    struct Model;
    explicit Silero(std::unique_ptr<Model> model);

    std::unique_ptr<Model> model_;
};

}  // namespace quorel_vad
