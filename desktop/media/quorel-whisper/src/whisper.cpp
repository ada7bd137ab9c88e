/*
 * Loads models, runs recognition and reads the results through whisper.cpp's C API, turning null
 * pointers, return codes and malformed text into WhisperError. A context comes first, then its
 * states; a state's full() produces the segments that its other methods read. A FullParams block
 * points whisper.cpp at C trampolines, which reach the caller's closures through two process-wide
 * holders, each with its own lock. Result text is checked by text_from_whisper before it is
 * copied, while log lines are converted lossily and trimmed.
 */
#include "quorel_whisper/whisper.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "quorel_log/log.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_whisper {

namespace {

constexpr std::string_view kLogTarget = "quorel_whisper::whisper_sys_log";

// The closures whisper.cpp's C callbacks reach. A run's parameter block has no
// room for a closure of ours without a user-data pointer that would have to
// outlive the run, so one closure of each kind serves the whole process. The
// trampolines run on whisper.cpp's threads and only try the lock: a report
// that meets a closure being replaced is skipped.
// `lock` guards `callback`: a run's caller replaces it, whisper.cpp's threads
// call it.
template <typename Callback>
struct CallbackHolder {
    std::mutex lock;
    Callback callback;
};

CallbackHolder<ProgressCallback>& progress_holder() {
    static CallbackHolder<ProgressCallback> holder;
    return holder;
}

CallbackHolder<AbortCallback>& abort_holder() {
    static CallbackHolder<AbortCallback> holder;
    return holder;
}

// The result may point into `custom_heads`, so the caller must keep that vector alive and
// unchanged until whisper.cpp has loaded the model. DtwOff matches no branch below and keeps the
// settings that leave alignment off.
whisper_context_params context_params(const WhisperContextParams& params,
                                      std::vector<whisper_ahead>& custom_heads) {
    whisper_context_params raw = whisper_context_default_params();
    raw.use_gpu = params.use_gpu;
    raw.flash_attn = params.flash_attn;
    raw.gpu_device = params.gpu_device;
    raw.dtw_mem_size = params.dtw_mem_size;
    raw.dtw_token_timestamps = false;
    raw.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    raw.dtw_n_top = -1;
    raw.dtw_aheads = whisper_aheads{0, nullptr};
    if (const auto* top = std::get_if<DtwTopLayers>(&params.dtw_heads)) {
        raw.dtw_token_timestamps = true;
        raw.dtw_aheads_preset = WHISPER_AHEADS_N_TOP_MOST;
        raw.dtw_n_top = top->layers;
    } else if (const auto* custom = std::get_if<DtwCustomHeads>(&params.dtw_heads)) {
        for (const auto& [layer, head] : custom->heads) {
            custom_heads.push_back(whisper_ahead{layer, head});
        }
        raw.dtw_token_timestamps = true;
        raw.dtw_aheads_preset = WHISPER_AHEADS_CUSTOM;
        // The pointer is taken after the loop because push_back may move the vector's storage.
        raw.dtw_aheads = whisper_aheads{custom_heads.size(), custom_heads.data()};
    } else if (const auto* preset = std::get_if<DtwPreset>(&params.dtw_heads)) {
        raw.dtw_token_timestamps = true;
        // whisper.cpp's enum starts with none, top-most and custom as 0, 1 and 2, so the model
        // presets begin at 3: preset 0 here becomes 3.
        raw.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(preset->preset + 3);
    }
    return raw;
}

// How many bytes of `text` after an invalid position belong to the bad
// sequence, or none when the text ends in the middle of a sequence that could
// still be whole.
std::optional<std::size_t> bad_sequence_length(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t expected = 0;
    // The range of the second byte, narrower after some leads: E0 and F0 exclude overlong forms,
    // ED excludes surrogates and F4 excludes code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 1;
    }
    // The answer is the number of bytes that fitted before the first one that did not: F0 9F 41
    // gives 2 and E2 28 gives 1, while E2 82 at the end of the text gives none.
    for (std::size_t i = 1; i < expected; ++i) {
        if (i == text.size()) {
            return std::nullopt;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool fits = i == 1 ? byte >= low && byte <= high : byte >= 0x80 && byte <= 0xBF;
        if (!fits) {
            return i;
        }
    }
    return 1;  // not reached: a whole sequence would have been valid
}

}  // namespace

std::expected<std::string, WhisperError> text_from_whisper(const char* text) {
    if (text == nullptr) {
        return std::unexpected(WhisperError::of(WhisperErrorKind::NullPointer));
    }
    const std::string_view bytes(text);
    std::size_t at = 0;
    // Steps by whole sequences, so `at` is also the count of valid bytes before a bad one. The
    // text "ab" followed by E2 82 fails with valid_up_to 2 and no error_len.
    while (at < bytes.size()) {
        const std::size_t length = quorel_sys::utf8_sequence_length(bytes.substr(at));
        if (length == 0) {
            WhisperError error = WhisperError::of(WhisperErrorKind::InvalidUtf8);
            error.valid_up_to = at;
            error.error_len = bad_sequence_length(bytes.substr(at));
            return std::unexpected(error);
        }
        at += length;
    }
    return std::string(bytes);
}

std::expected<WhisperContext, WhisperError> WhisperContext::load(std::string_view model_path,
                                                                 const WhisperContextParams& params) {
    // A C string ends at its first NUL, so whisper.cpp would be given a shorter path than the
    // caller asked for. The error's index is the byte position of that NUL.
    if (const auto nul = model_path.find('\0'); nul != std::string_view::npos) {
        WhisperError error = WhisperError::of(WhisperErrorKind::NullByteInString);
        error.index = nul;
        return std::unexpected(error);
    }
    const std::string path(model_path);
    std::vector<whisper_ahead> custom_heads;
    whisper_context* context =
        whisper_init_from_file_with_params_no_state(path.c_str(), context_params(params, custom_heads));
    if (context == nullptr) {
        return std::unexpected(WhisperError::of(WhisperErrorKind::InitError));
    }
    // whisper_free runs when the last owner goes, be it a context or a state made from it.
    return WhisperContext(std::shared_ptr<whisper_context>(context, whisper_free));
}

std::expected<WhisperState, WhisperError> WhisperContext::new_state() const {
    whisper_state* state = whisper_init_state(context_.get());
    if (state == nullptr) {
        return std::unexpected(WhisperError::of(WhisperErrorKind::FailedToCreateState));
    }
    return WhisperState(context_, state);
}

FullParams::FullParams(const SamplingStrategy& strategy) {
    if (const auto* greedy = std::get_if<Greedy>(&strategy)) {
        params_ = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params_.greedy.best_of = greedy->best_of;
    } else {
        const auto& beam = std::get<BeamSearch>(strategy);
        params_ = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
        params_.beam_search.beam_size = beam.beam_size;
        params_.beam_search.patience = beam.patience;
    }
    // whisper.cpp's default is English; without a language it detects the
    // spoken one.
    params_.language = nullptr;
    // The trampolines are installed even when no closure is set and then do nothing. The user data
    // stays null because closures are found through the holders. A closure set for an earlier run
    // is called in this one too, until it is replaced or cleared with an empty one.
    params_.progress_callback = progress_trampoline;
    params_.progress_callback_user_data = nullptr;
    params_.abort_callback = abort_trampoline;
    params_.abort_callback_user_data = nullptr;
}

std::expected<void, std::string> FullParams::set_language(std::optional<std::string_view> language) {
    if (!language) {
        language_.reset();
        params_.language = nullptr;
        return {};
    }
    // Checked before either member changes, so a refused language leaves the previous one in
    // place.
    if (language->find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("Language contains null byte"));
    }
    language_ = std::make_unique<std::string>(*language);
    params_.language = language_->c_str();
    return {};
}

void FullParams::set_progress_callback(ProgressCallback callback) {
    auto& holder = progress_holder();
    // Waits while a trampoline is running the current closure. A closure must therefore not call
    // its own setter, as the lock is not recursive.
    const std::lock_guard guard(holder.lock);
    holder.callback = std::move(callback);
}

void FullParams::set_abort_callback(AbortCallback callback) {
    auto& holder = abort_holder();
    const std::lock_guard guard(holder.lock);
    holder.callback = std::move(callback);
}

// `params` is taken by value and lives until the run returns, which keeps the language string it
// owns valid for whisper.cpp throughout.
std::expected<void, WhisperError> WhisperState::full(FullParams params, std::span<const float> samples) {
    if (samples.empty()) {
        return std::unexpected(WhisperError::of(WhisperErrorKind::NoSamples));
    }
    // whisper.cpp counts samples in an int; nothing longer than that reaches
    // it (about 37 hours of audio).
    const int count = static_cast<int>(std::min<std::size_t>(samples.size(), std::numeric_limits<int>::max()));
    const int code = whisper_full_with_state(context_.get(), state_.get(), params.raw(), samples.data(), count);
    if (auto error = error_from_full_code(code)) {
        return std::unexpected(*error);
    }
    return {};
}

// Segment and token numbers are handed on as given, so callers stay below segment_count() and
// token_count().
int WhisperState::segment_count() const { return whisper_full_n_segments_from_state(state_.get()); }

int WhisperState::token_count(int segment) const { return whisper_full_n_tokens_from_state(state_.get(), segment); }

std::expected<std::string, WhisperError> WhisperState::segment_text(int segment) const {
    return text_from_whisper(whisper_full_get_segment_text_from_state(state_.get(), segment));
}

std::expected<std::string, WhisperError> WhisperState::token_text(int segment, int token) const {
    return text_from_whisper(whisper_full_get_token_text_from_state(context_.get(), state_.get(), segment, token));
}

TokenData WhisperState::token_data(int segment, int token) const {
    return whisper_full_get_token_data_from_state(state_.get(), segment, token);
}

void install_log_trampoline() {
    static std::once_flag installed;
    std::call_once(installed, [] { whisper_log_set(whisper_cpp_log_trampoline, nullptr); });
}

void whisper_cpp_log_trampoline(ggml_log_level level, const char* text, void* /*user_data*/) {
    if (text == nullptr) {
        quorel_log::error(kLogTarget, "whisper_cpp_log_trampoline: text is nullptr");
        return;
    }
    quorel_log::Level record_level = quorel_log::Level::Warn;
    bool known = true;
    // Compared as a number so that a level other than these four reaches the default. Such a
    // message is filtered as a warning and logged as one, with its level number.
    switch (static_cast<int>(level)) {
        case 1:
            record_level = quorel_log::Level::Debug;
            break;
        case 2:
            record_level = quorel_log::Level::Info;
            break;
        case 3:
            record_level = quorel_log::Level::Warn;
            break;
        case 4:
            record_level = quorel_log::Level::Error;
            break;
        default:
            known = false;
            break;
    }
    if (!quorel_log::level_enabled(record_level)) {
        return;
    }
    std::string message = quorel_sys::to_utf8_lossy(text);
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    const auto first = message.find_first_not_of(kBlank);
    // The text " loading\n" has its first non-blank at 1 and its last at 7, which leaves 7
    // characters. Blank text has no first position and is logged as an empty message.
    message = first == std::string::npos ? std::string() : message.substr(first, message.find_last_not_of(kBlank) - first + 1);
    if (known) {
        quorel_log::log(record_level, kLogTarget, std::string_view(message));
    } else {
        quorel_log::warn(kLogTarget, "whisper_cpp_log_trampoline: unknown log level {}: message: {}",
                         static_cast<int>(level), message);
    }
}

void progress_trampoline(whisper_context* /*context*/, whisper_state* /*state*/, int progress, void* /*user_data*/) {
    auto& holder = progress_holder();
    const std::unique_lock guard(holder.lock, std::try_to_lock);
    // The closure runs with the lock held, so it cannot be replaced or destroyed in the middle of
    // a call. An empty one is skipped, since calling it would throw.
    if (guard.owns_lock() && holder.callback) {
        holder.callback(progress);
    }
}

bool abort_trampoline(void* /*user_data*/) {
    auto& holder = abort_holder();
    const std::unique_lock guard(holder.lock, std::try_to_lock);
    // A missed lock or an empty closure answers false without asking anything, so the run goes on.
    return guard.owns_lock() && holder.callback && holder.callback();
}

}  // namespace quorel_whisper
