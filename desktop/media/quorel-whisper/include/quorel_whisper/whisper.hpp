#pragma once

// The program's binding to whisper.cpp: contexts and their recognition
// states, the parameter block of a run, process-wide progress and abort
// callbacks, and whisper.cpp's log routed into the program's log.

#include <whisper.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_whisper/error.hpp"

namespace quorel_whisper {

// Token-level time alignment by dynamic time warping.
struct DtwOff {};
struct DtwTopLayers {
    int layers = 0;
};
struct DtwCustomHeads {
    std::vector<std::pair<int, int>> heads;  // (text layer, head)
};
struct DtwPreset {
    int preset = 0;  // whisper.cpp's model presets, counted from 0
};
using DtwHeads = std::variant<DtwOff, DtwTopLayers, DtwCustomHeads, DtwPreset>;

struct WhisperContextParams {
    bool use_gpu = true;
    bool flash_attn = false;
    int gpu_device = 0;
    DtwHeads dtw_heads = DtwOff{};
    std::size_t dtw_mem_size = 128 * 1024 * 1024;
};

class WhisperState;

// A loaded model without a state of its own; states share it and keep it
// alive.
class WhisperContext {
public:
    // Fails with NullByteInString for a path with a NUL, InitError when
    // whisper.cpp cannot load the file.
    static std::expected<WhisperContext, WhisperError> load(std::string_view model_path,
                                                            const WhisperContextParams& params);

    std::expected<WhisperState, WhisperError> new_state() const;

private:
    explicit WhisperContext(std::shared_ptr<whisper_context> context) : context_(std::move(context)) {}

    std::shared_ptr<whisper_context> context_;
};

struct Greedy {
    int best_of = 1;
};
struct BeamSearch {
    int beam_size = 5;
    float patience = -1.0f;
};
using SamplingStrategy = std::variant<Greedy, BeamSearch>;

// Called with whisper.cpp's percentage done, 0 to 100.
using ProgressCallback = std::function<void(int)>;
// Answers true to stop the run.
using AbortCallback = std::function<bool()>;

// The parameter block of one recognition run.
class FullParams {
public:
    // whisper.cpp's defaults for the strategy, the strategy's own settings,
    // no language, and the process-wide progress and abort trampolines.
    explicit FullParams(const SamplingStrategy& strategy);

    FullParams(FullParams&&) noexcept = default;
    FullParams& operator=(FullParams&&) noexcept = default;

    // No language lets whisper.cpp detect the spoken one. Fails with
    // "Language contains null byte".
    std::expected<void, std::string> set_language(std::optional<std::string_view> language);
    void set_token_timestamps(bool on) { params_.token_timestamps = on; }
    void set_n_threads(int threads) { params_.n_threads = threads; }

    // Replace the process-wide closures that the trampolines call; a closure
    // stays until the next call replaces it, so it outlives this run.
    static void set_progress_callback(ProgressCallback callback);
    static void set_abort_callback(AbortCallback callback);

    const whisper_full_params& raw() const { return params_; }

private:
    whisper_full_params params_;
    // What params_.language points to; on the heap so that moves keep it.
    std::unique_ptr<std::string> language_;
};

// A token's data as whisper.cpp reports it; t0 and t1 are hundredths of a
// second from the start of the run's audio.
using TokenData = whisper_token_data;

// One recognition state; used by one thread at a time.
class WhisperState {
public:
    // Runs whisper.cpp over mono 16 kHz samples. No samples give NoSamples
    // without calling whisper.cpp.
    std::expected<void, WhisperError> full(FullParams params, std::span<const float> samples);

    int segment_count() const;
    int token_count(int segment) const;
    // NullPointer for a null text, InvalidUtf8 for bytes that are not UTF-8.
    std::expected<std::string, WhisperError> segment_text(int segment) const;
    std::expected<std::string, WhisperError> token_text(int segment, int token) const;
    TokenData token_data(int segment, int token) const;

private:
    friend class WhisperContext;
    struct FreeState {
        void operator()(whisper_state* state) const { whisper_free_state(state); }
    };
    WhisperState(std::shared_ptr<whisper_context> context, whisper_state* state)
        : context_(std::move(context)), state_(state) {}

    // Declared first so that it outlives the state, which whisper.cpp frees
    // on its own.
    std::shared_ptr<whisper_context> context_;
    std::unique_ptr<whisper_state, FreeState> state_;
};

// Routes whisper.cpp's and ggml's log into the program's log; only the first
// call in the process does anything.
void install_log_trampoline();

// The C callbacks the binding hands whisper.cpp, open for tests.
void whisper_cpp_log_trampoline(ggml_log_level level, const char* text, void* user_data);
void progress_trampoline(whisper_context* context, whisper_state* state, int progress, void* user_data);
bool abort_trampoline(void* user_data);

// The text of bytes from whisper.cpp, or InvalidUtf8 at the first bad byte.
std::expected<std::string, WhisperError> text_from_whisper(const char* text);

}  // namespace quorel_whisper
