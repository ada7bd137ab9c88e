/*
 * Runs mono audio through a DeepFilterNet enhancer one 480-sample hop at a time and blends the
 * result with the dry signal. The first process call loads the model through a slot shared between
 * filters: whoever finds it empty reads and builds the enhancer, and later ones copy it. After
 * that, each call reads a hop from the buffer, enhances it, mixes by strength and keeps the input
 * for the next call's dry share.
 */
#include "quorel_audio_filter_noise_cancelling/deepfilternet/filter.hpp"

#include <algorithm>

#include "model_file.hpp"
#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

namespace {

// From here on the dry signal is left out.
constexpr float kWetOnly = 0.99f;
constexpr unsigned kSampleRate = 48000;
// The compressed archive; its three networks are read up to 16 MiB each.
constexpr std::uintmax_t kMaxArchiveBytes = 64 * 1024 * 1024;

// The node's errors carry a message only; the cause goes to the log.
quorel_audio_filter::Error error_of(const DfError& error) {
    if (error.cause) {
        quorel_log::error(kEnhancerLogTarget, "{}", error.text());
    }
    return quorel_audio_filter::Error{error.message};
}

}  // namespace

// The enhancer in the shared slot is built once from these values, so every filter that copies it
// runs with the same settings. One channel matches the mono check in process.
DfRuntimeSettings filter_settings() {
    return DfRuntimeSettings{
        .channels = 1,
        .post_filter_beta = 0.02f,
        .attenuation_limit_db = 100.0f,
        .lsnr_min_db = -10.0f,
        .lsnr_max_erb_db = 30.0f,
        .lsnr_max_df_db = 20.0f,
        .mask_reduction = MaskReduction::Mean,
        .post_filter = false,
    };
}

// Leaves enhancer_ unset on failure and the slot empty, so the next process call tries the whole
// load again.
std::expected<void, quorel_audio_filter::Error> DeepFilterNetFilter::load() {
    std::expected<void, quorel_audio_filter::Error> loaded;
    const bool held = shared_model_->hold([&](std::shared_ptr<const DfEnhancer>& slot) {
        if (slot) {
            // A copy, not a shared pointer: this filter's enhancer can change while it runs
            // without touching the pristine one in the slot.
            enhancer_ = *slot;
            return;
        }
        auto bytes = read_model_file(model_path_, kMaxArchiveBytes);
        if (!bytes) {
            loaded = std::unexpected(std::move(bytes.error()));
            return;
        }
        auto params = extract_models(*bytes);
        bytes->clear();
        if (!params) {
            loaded = std::unexpected(model_file_error(model_path_, error_of(params.error()).message));
            return;
        }
        auto enhancer = DfEnhancer::create(std::move(*params), filter_settings());
        if (!enhancer) {
            loaded = std::unexpected(model_file_error(model_path_, error_of(enhancer.error()).message));
            return;
        }
        // The stage hands the enhancer hops of 480 samples at 48 kHz; a model
        // made for others would run mismatched hops.
        if (enhancer->hop_size != kHopFrames || enhancer->sr != kSampleRate) {
            loaded =
                std::unexpected(model_file_error(model_path_, "DeepFilterNet model must use 480-sample hops at 48 kHz"));
            return;
        }
        // The slot's copy has to be taken before the next line moves the enhancer away.
        slot = std::make_shared<const DfEnhancer>(*enhancer);
        enhancer_ = std::move(*enhancer);
    });
    if (!held) {
        return std::unexpected(quorel_audio_filter::Error{std::string(kPoisonedLock)});
    }
    return loaded;
}

std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> DeepFilterNetFilter::process(
    quorel_audio_filter::buffer::AudioFilterBuffer& buffer, std::uint32_t channels, std::span<float> output,
    float strength) {
    if (channels != 1) {
        quorel_panic::panic("deepfilternet only supports mono audio (currently)");
    }
    if (!enhancer_) {
        TRY(load());
    }
    const auto read = buffer.read_contiguous(kHopFrames, channels, input_hop_);
    if (!read || std::holds_alternative<quorel_audio_filter::End>(*read)) {
        return read;
    }
    const auto data = std::get<quorel_audio_filter::Data>(*read);
    const std::size_t samples = kHopFrames * channels;
    // A short read leaves old samples behind it: with 300 frames read, samples 300 to 479 are
    // zeroed so the enhancer still gets a full hop.
    std::fill(input_hop_.begin() + static_cast<std::ptrdiff_t>(data.frames * channels),
              input_hop_.begin() + static_cast<std::ptrdiff_t>(samples), 0.0f);
    std::ranges::fill(enhanced_, 0.0f);
    if (auto done = enhancer_->process(std::span<const float>(input_hop_).first(samples), enhanced_); !done) {
        return std::unexpected(error_of(done.error()));
    }
    // The whole hop is written even after a short read, so output needs room for it; the returned
    // frame count tells how much came from the buffer.
    std::ranges::copy(enhanced_, output.begin());
    if (strength < kWetOnly) {
        // The enhanced hop is late: the dry share is the previous call's hop.
        for (std::size_t i = 0; i < samples; ++i) {
            // At strength 0.75, an enhanced 0.4 and a dry 0.2 give 0.3 + 0.05 = 0.35.
            output[i] = output[i] * strength + previous_input_[i] * (1.0f - strength);
        }
    }
    previous_input_ = input_hop_;
    return data;
}

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
