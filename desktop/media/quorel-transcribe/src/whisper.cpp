/*
 * Runs speech recognition on two clocks: media time, and the time of a shorter audio that holds
 * the speech alone. cut_speech builds that audio along with two span lists that match index by
 * index, and to_media_time uses those lists to move whisper's token times back. transcribe ties
 * the steps together: abort check, detector, cut, whisper, then segments read out of the
 * recognition state, which must happen before another run reuses that state. The loaded models
 * live in Parts and serve one run after another, while the progress and abort closures are
 * process-wide and are set again before each recognition.
 */
#include "quorel_transcribe/whisper.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_interval_utils/grow_segments.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_vad/silero.hpp"
#include "quorel_whisper/whisper.hpp"

namespace quorel_transcribe {

namespace {

constexpr std::string_view kLogTarget = "quorel_transcribe::whisper";
constexpr double kSampleRate = 16000.0;
// A gap of exactly this length still joins; the comparison in words_from_tokens is strict.
constexpr double kWordGapSeconds = 0.5;

TranscribeError from(const quorel_whisper::WhisperError& error) { return TranscribeError{error.message()}; }

// fixed_from_secs with NaN as 0.
std::int64_t fixed(double seconds) { return quorel_interval_utils::fixed_from_secs(seconds).value_or(0); }

std::string trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    // Text of blanks alone gives an empty string. For " Hello\n" the first kept index is 1 and the
    // last is 5, so 5 characters are copied.
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
}

}  // namespace

// Members are destroyed in reverse order, so the state goes before the context it was made from.
// create fills them by position, so a reorder here must be matched there.
struct WhisperTranscriber::Parts {
    quorel_vad::Silero vad;
    quorel_whisper::WhisperContext context;
    quorel_whisper::WhisperState state;
};

WhisperTranscriber::WhisperTranscriber(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Parts to delete it. A moved-from transcriber holds a null parts_ and must not be run.
WhisperTranscriber::WhisperTranscriber(WhisperTranscriber&&) noexcept = default;
WhisperTranscriber& WhisperTranscriber::operator=(WhisperTranscriber&&) noexcept = default;
WhisperTranscriber::~WhisperTranscriber() = default;

std::expected<WhisperTranscriber, TranscribeError> WhisperTranscriber::create(std::string_view whisper_model_path,
                                                                              std::string_view silero_model_path) {
    quorel_whisper::install_log_trampoline();
    const quorel_whisper::WhisperContextParams params{
        .use_gpu = true,
        .flash_attn = false,
        .gpu_device = 0,
        .dtw_heads = quorel_whisper::DtwOff{},
        .dtw_mem_size = 128 * 1024 * 1024,
    };
    auto context = quorel_whisper::WhisperContext::load(whisper_model_path, params);
    if (!context) {
        return std::unexpected(from(context.error()));
    }
    auto state = context->new_state();
    if (!state) {
        return std::unexpected(from(state.error()));
    }
    auto vad = quorel_vad::Silero::create(silero_model_path);
    if (!vad) {
        return std::unexpected(TranscribeError{vad.error().message});
    }
    return WhisperTranscriber(
        std::make_unique<Parts>(Parts{std::move(*vad), std::move(*context), std::move(*state)}));
}

std::expected<std::vector<TranscriptSegment>, TranscribeError> WhisperTranscriber::transcribe_media(
    TranscribeOptions options) {
    // The reader is drained before abort is first asked, so an abort request does not shorten the
    // reading.
    auto samples = TRY(detail::read_all_samples(options.reader));
    // The wrappers own the caller's closures: the binding keeps them after the
    // run, beyond this frame.
    const ProgressFn progress = [caller = std::move(options.progress)](float fraction) {
        if (caller) {
            caller(fraction);
        }
    };
    // The wrapper itself is never empty, so a missing abort closure has to be handled inside it
    // and answers false.
    const AbortFn abort = [caller = std::move(options.abort)] { return caller && caller(); };
    return transcribe(samples, progress, abort);
}

std::expected<std::vector<TranscriptSegment>, TranscribeError> WhisperTranscriber::transcribe(
    std::span<const float> samples, const ProgressFn& progress, const AbortFn& abort) {
    // Asked once before the detector runs; whisper.cpp asks again only through the callback set
    // below.
    if (abort && abort()) {
        return std::unexpected(TranscribeError{"Transcription aborted"});
    }
    auto speech = parts_->vad.speech_segments(samples);
    if (!speech) {
        return std::unexpected(TranscribeError{speech.error().message});
    }
    const detail::SpeechCut cut = detail::cut_speech(samples, speech->segments);

    quorel_whisper::FullParams params(quorel_whisper::Greedy{1});
    // Makes whisper.cpp compute the t0 and t1 of each token, which the word times below are built
    // from.
    params.set_token_timestamps(true);
    params.set_n_threads(detail::thread_count());
    // The closures outlive this run in the binding's holders (until the next
    // run replaces them), so they hold copies, not references to this frame.
    quorel_whisper::FullParams::set_progress_callback(
        // whisper.cpp reports its last window's percentage from a position
        // that may lie past the end of the audio (1176 for 3 s of speech).
        [progress](int percent) {
            if (progress) {
                progress(static_cast<float>(std::clamp(percent / 100.0, 0.0, 1.0)));
            }
        });
    // Set even when abort is empty, which also displaces the closure left by the previous run.
    quorel_whisper::FullParams::set_abort_callback([abort] { return abort && abort(); });

    // whisper sees the speech-only audio, so its times count from the start of that audio. When no
    // speech was found the buffer is empty and the run ends in an error, not in an empty list.
    if (auto ran = parts_->state.full(std::move(params), cut.samples); !ran) {
        return std::unexpected(from(ran.error()));
    }

    std::vector<TranscriptSegment> segments;
    const int segment_count = parts_->state.segment_count();
    for (int i = 0; i < segment_count; ++i) {
        auto text = parts_->state.segment_text(i);
        if (!text) {
            return std::unexpected(TranscribeError{"failed to get segment"});
        }
        std::vector<TranscriptToken> tokens;
        const int token_count = parts_->state.token_count(i);
        for (int j = 0; j < token_count; ++j) {
            auto token_text = parts_->state.token_text(i, j);
            if (!token_text) {
                return std::unexpected(TranscribeError{"failed to get token text"});
            }
            // Markers are skipped before the join, or their text would be glued to the word in
            // front of them.
            if (detail::is_marker_token(*token_text)) {
                continue;
            }
            const auto data = parts_->state.token_data(i, j);
            // t0 and t1 count hundredths of a second: 150 is 1.5 s, or 15000 in fixed-point.
            const auto times = TRY(detail::to_media_time(cut.original_vads, cut.retimed_vads,
                                                         fixed(static_cast<double>(data.t0) / 100.0),
                                                         fixed(static_cast<double>(data.t1) / 100.0)));
            tokens.push_back(TranscriptToken{std::move(*token_text), times.first, times.second});
        }
        // Joining relies on the leading blanks to tell where words start, so trimming has to wait
        // until the words are complete.
        auto words = detail::words_from_tokens(tokens);
        for (auto& word : words) {
            word.text = trimmed(word.text);
        }
        // The text is whisper's own and not rebuilt from the words, so it keeps pieces that
        // words_from_tokens drops. A segment of blanks gets an empty text but is still listed.
        const auto first = text->find_first_not_of(' ');
        segments.push_back(
            TranscriptSegment{first == std::string::npos ? std::string() : text->substr(first), std::move(words)});
    }
    quorel_log::debug(kLogTarget, "Transcribed {} segments from {} speech stretches", segments.size(),
                      cut.original_vads.size());
    return segments;
}

namespace detail {

std::expected<std::vector<float>, TranscribeError> read_all_samples(const SampleReader& reader) {
    std::vector<float> buffer(kReadBlockSamples, 0.0f);
    std::vector<float> samples;
    while (true) {
        auto written = reader(buffer);
        if (!written) {
            return std::unexpected(TranscribeError{std::move(written.error())});
        }
        const std::size_t count = std::min(*written, buffer.size());
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
        // A media that ends exactly on a block boundary takes one more read, which answers 0 and
        // ends the loop.
        if (count < buffer.size()) {
            return samples;
        }
    }
}

SpeechCut cut_speech(std::span<const float> samples,
                     std::span<const std::pair<std::int64_t, std::int64_t>> speech) {
    std::vector<Span> spans;
    spans.reserve(speech.size());
    for (const auto& [start, end] : speech) {
        spans.push_back(Span{start, end});
    }
    SpeechCut cut;
    // Widens each segment by 0.05 s (500 units) on both sides and merges those that then overlap:
    // (0, 300) and (1200, 1500) become the single span (0, 2000).
    cut.original_vads = quorel_interval_utils::grow_segments(spans, quorel_interval_utils::fixed_from_duration(0, 50'000'000));
    const auto total = static_cast<double>(samples.size());
    std::size_t sum = 0;
    for (const auto& [start, end] : cut.original_vads) {
        const double first_at = std::max(quorel_interval_utils::fixed_to_secs(start) * kSampleRate, 0.0);
        const double last_at = std::min(quorel_interval_utils::fixed_to_secs(end) * kSampleRate, total);
        const auto first = static_cast<std::size_t>(first_at);
        // Keeps last - first from wrapping around, since both are unsigned.
        const auto last = std::max(first, static_cast<std::size_t>(last_at));
        cut.samples.insert(cut.samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(first),
                           samples.begin() + static_cast<std::ptrdiff_t>(last));
        // Retimed spans come from the samples really copied, not from the span lengths. With 16000
        // samples, the span (9100, 10400) copies samples 14560 to 16000, so 1440 samples give the
        // retimed span (0, 900). The original span keeps its unclipped end, as only its start is
        // used for mapping.
        cut.retimed_vads.push_back(Span{fixed(static_cast<double>(sum) / kSampleRate),
                                        fixed(static_cast<double>(sum + last - first) / kSampleRate)});
        sum += last - first;
    }
    return cut;
}

std::expected<std::pair<double, double>, TranscribeError> to_media_time(std::span<const Span> original_vads,
                                                                        std::span<const Span> retimed_vads,
                                                                        std::int64_t start, std::int64_t end) {
    if (original_vads.size() != retimed_vads.size()) {
        return std::unexpected(TranscribeError{"original_vads and retimed_vads must have the same length. original " +
                                               std::to_string(original_vads.size()) + " retimed " +
                                               std::to_string(retimed_vads.size())});
    }
    if (retimed_vads.empty()) {
        return std::unexpected(TranscribeError{"retimed_time is not in any retimed_vad segment"});
    }
    // whisper.cpp may place a token outside every segment, most often the
    // last one at the very end of the audio; such a token belongs to the
    // nearest segment (the earlier one on a tie) rather than failing the run.
    std::size_t nearest = 0;
    std::int64_t nearest_distance = std::numeric_limits<std::int64_t>::max();
    for (std::size_t k = 0; k < retimed_vads.size(); ++k) {
        const auto [from, to] = retimed_vads[k];
        // Spans are half-open: a start on the border of two adjoining spans belongs to the later
        // one, even though its distance to the earlier one is 0.
        if (from <= start && start < to) {
            nearest = k;
            break;
        }
        const std::int64_t distance = start < from ? from - start : start - to;
        // The strict comparison is what leaves a tie with the earlier span.
        if (distance < nearest_distance) {
            nearest = k;
            nearest_distance = distance;
        }
    }
    // Both ends move by the shift of the span chosen for the start, so the token keeps its length
    // even if it runs into the next span. With an original start of 123000 and a retimed start of
    // 8000, the shift is 115000 and a token at 10000 lands at 12.5 s.
    const std::int64_t shift = original_vads[nearest].start - retimed_vads[nearest].start;
    return std::pair{quorel_interval_utils::fixed_to_secs(start + shift),
                     quorel_interval_utils::fixed_to_secs(end + shift)};
}

// whisper.cpp's own default, min(4, hardware threads), counted over the CPUs
// this process may run on: its threads wait for each other by spinning after
// every step of the network, so more threads than CPUs make a run crawl.
int thread_count() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int available = 0;
    // The call fails if the kernel's CPU mask is larger than cpu_set_t; available then stays 0 and
    // the fallback below counts the hardware threads.
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        available = CPU_COUNT(&cpus);
    }
    if (available <= 0) {
        // hardware_concurrency may answer 0 when the count is unknown, hence the floor of 1.
        available = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }
    return std::min(4, available);
}

bool is_marker_token(std::string_view text) {
    return text.starts_with("[_TT") || text.starts_with("[_BEG_]") || text.starts_with("[_END_]");
}

std::vector<TranscriptToken> words_from_tokens(const std::vector<TranscriptToken>& tokens) {
    std::vector<TranscriptToken> words;
    for (const auto& token : tokens) {
        if (token.text.starts_with(' ') || words.empty()) {
            words.push_back(token);
            continue;
        }
        auto& word = words.back();
        // Token times are already media time, so silence that was cut out counts towards the gap.
        // A token too far away is dropped, not made a word of its own, and word.end stays put for
        // the next token's check.
        if (token.start - word.end > kWordGapSeconds) {
            continue;
        }
        word.text += token.text;
        word.end = token.end;
    }
    return words;
}

}  // namespace detail

}  // namespace quorel_transcribe
