#pragma once

// The speech transcriber: a media's audio (mono, 32-bit float, 16 000 samples
// per second) becomes segments of words timed in media time. The Silero
// detector finds the speech, the silence is cut out, whisper.cpp runs on the
// rest and every word is mapped back to where it was said.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel_interval_utils/span.hpp"

namespace quorel_transcribe {

struct TranscribeError {
    std::string message;
};

struct TranscriptToken {
    std::string text;  // one word, trimmed of white space
    double start = 0.0;  // seconds of media time
    double end = 0.0;

    friend bool operator==(const TranscriptToken&, const TranscriptToken&) = default;
};

struct TranscriptSegment {
    std::string text;  // whisper's text without its leading blanks
    std::vector<TranscriptToken> tokens;

    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// Fills the buffer from its start with the media's next samples and answers
// how many it wrote; fewer than the buffer holds means the media has ended.
using SampleReader = std::function<std::expected<std::size_t, std::string>(std::span<float> buffer)>;
// The fraction of the recognition done, 0.0 to 1.0. Called from whisper.cpp's
// threads.
using ProgressFn = std::function<void(float)>;
// Answers true when the run is to stop. Called from whisper.cpp's threads.
using AbortFn = std::function<bool()>;

// whisper.cpp's callbacks reach one process-wide progress and abort closure,
// which stays set after a run until the next run replaces it: the closures
// here are kept that long, so what they refer to must live as long.
struct TranscribeOptions {
    SampleReader reader;
    ProgressFn progress;  // may be empty
    AbortFn abort;        // may be empty
};

inline constexpr std::size_t kReadBlockSamples = 480000;  // 30 s

class WhisperTranscriber {
public:
    // Loads the whisper model with its recognition state and the Silero
    // model; the first failure is the error.
    static std::expected<WhisperTranscriber, TranscribeError> create(std::string_view whisper_model_path,
                                                                     std::string_view silero_model_path);

    WhisperTranscriber(WhisperTranscriber&&) noexcept;
    WhisperTranscriber& operator=(WhisperTranscriber&&) noexcept;
    ~WhisperTranscriber();

    // Reads the whole media, then transcribes it. Blocks for the whole run.
    std::expected<std::vector<TranscriptSegment>, TranscribeError> transcribe_media(TranscribeOptions options);

    std::expected<std::vector<TranscriptSegment>, TranscribeError> transcribe(std::span<const float> samples,
                                                                              const ProgressFn& progress,
                                                                              const AbortFn& abort);

private:
    struct Parts;
    explicit WhisperTranscriber(std::unique_ptr<Parts> parts);

    std::unique_ptr<Parts> parts_;
};

// The steps of a run, open for tests. Times are fixed-point (1 = 1/10 000 s)
// unless named in seconds.
namespace detail {

using quorel_interval_utils::Span;

// Every sample the reader gives, read in blocks of kReadBlockSamples.
std::expected<std::vector<float>, TranscribeError> read_all_samples(const SampleReader& reader);

// The speech-only audio and where each widened speech segment lies in the
// media (original) and in that audio (retimed).
struct SpeechCut {
    std::vector<float> samples;
    std::vector<Span> original_vads;
    std::vector<Span> retimed_vads;
};
// `speech` is the detector's segments as (start, end) pairs.
SpeechCut cut_speech(std::span<const float> samples, std::span<const std::pair<std::int64_t, std::int64_t>> speech);

// A token's start and end in the speech-only audio, moved to media time in
// seconds.
std::expected<std::pair<double, double>, TranscribeError> to_media_time(std::span<const Span> original_vads,
                                                                        std::span<const Span> retimed_vads,
                                                                        std::int64_t start, std::int64_t end);

// whisper.cpp's threads for a run: min(4, CPUs this process may run on).
int thread_count();

// Whether whisper's token is a timestamp or a marker rather than text.
bool is_marker_token(std::string_view text);

// Joins tokens into words: a token starting with a blank starts a word, any
// other joins the last word unless it starts more than 0.5 s after it.
std::vector<TranscriptToken> words_from_tokens(const std::vector<TranscriptToken>& tokens);

}  // namespace detail

}  // namespace quorel_transcribe
