/*
 * Turns hops of samples into windowed spectra and back by overlap-add, and derives the normalised
 * band and bin features that the networks read. Creation lays out the ERB bands, the window and
 * the scale, and the start values of the running means have to be set before the features count as
 * normalised, because the feature methods normalise no more values than those means cover.
 * Analysis and synthesis carry fft_size − hop_size samples from call to call in separate memories,
 * so hops have to arrive in order, with one state per channel. Both directions share one set of
 * work buffers, so a state cannot serve two calls at once.
 */
#include "quorel_audio_filter_noise_cancelling/deepfilternet/df_state.hpp"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <type_traits>

#include "quorel_panic/panic.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

namespace {

// kissfft allocates the plan itself when it is given no buffer, so the plan has to go back through
// kissfft's own free function.
struct PlanDeleter {
    void operator()(kiss_fftr_cfg plan) const { kiss_fftr_free(plan); }
};
using Plan = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, PlanDeleter>;

// ERB-rate scale and, in erb_to_freq, its inverse: 24 kHz gives 9.265 × ln(1 + 104.87) ≈ 43.2.
float freq_to_erb(float frequency) { return 9.265f * std::log(1.0f + frequency / 228.84552f); }
float erb_to_freq(float erb) { return (std::exp(erb / 9.265f) - 1.0f) * 228.84552f; }

// A wrong span size panics instead of returning an error, because the loops behind it index
// without bounds checks.
void check_size(std::size_t actual, std::size_t expected, const char* what) {
    if (actual != expected) {
        quorel_panic::panic("DFState: {} holds {} values, expected {}", what, actual, expected);
    }
}

}  // namespace

// Both transforms unscaled; the inverse reads only the real parts of the
// first and the last bin.
struct DFState::Transforms {
    // The real transform of kissfft needs an even size, which create checks before it builds this.
    // The second argument picks the direction, 0 for forward and 1 for inverse.
    explicit Transforms(unsigned fft_size)
        : forward(kiss_fftr_alloc(static_cast<int>(fft_size), 0, nullptr, nullptr)),
          inverse(kiss_fftr_alloc(static_cast<int>(fft_size), 1, nullptr, nullptr)),
          frame(fft_size),
          bins(fft_size / 2 + 1) {}

    Plan forward;
    Plan inverse;
    // Time-domain scratch for both directions. Each call overwrites it completely, so nothing here
    // has to be copied along with a state.
    std::vector<float> frame;
    std::vector<kiss_fft_cpx> bins;
};

// Cuts the ERB scale into nb_erb equal steps and rounds the upper edges to bins. A band below the
// minimum width is widened to it, and the shortfall is carried as a negative number into the next
// band. With 48 kHz, 960 points, 32 bands and a minimum of 2, the first edges are bins 1, 2 and 3:
// the raw widths are 1, 0 and −1, the bands get 2 each and the carry runs −1, −2, −3 until wider
// bands pay it back.
std::expected<std::vector<unsigned>, DfError> erb_widths(unsigned sr, unsigned fft_size, unsigned nb_erb,
                                                         unsigned min_nb_erb_freqs) {
    // init_norm_states divides by nb_erb − 1, so a single band would divide by zero.
    if (nb_erb < 2) {
        return std::unexpected(DfError{"DeepFilterNet config needs at least 2 ERB bands and 2 deep-filter bins", {}});
    }
    // Signed 64-bit, since the product below could wrap in 32 bits and the carry goes negative.
    const std::int64_t nb_freqs = fft_size / 2 + 1;
    if (std::int64_t{nb_erb} * min_nb_erb_freqs > nb_freqs) {
        return std::unexpected(DfError{"DeepFilterNet ERB bands do not fit the spectrum", {}});
    }
    const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
    const float erb_low = freq_to_erb(0.0f);
    const float erb_high = freq_to_erb(static_cast<float>(sr / 2));
    const float step = (erb_high - erb_low) / static_cast<float>(nb_erb);
    const std::int64_t min_width = min_nb_erb_freqs;

    std::vector<std::int64_t> widths(nb_erb);
    std::int64_t previous = 0;
    std::int64_t carry = 0;
    for (unsigned k = 1; k <= nb_erb; ++k) {
        // For the last k this is the Nyquist frequency: 24 kHz at 50 Hz per bin ends at bin 480.
        const float upper = std::round(erb_to_freq(erb_low + static_cast<float>(k) * step) / freq_width);
        const std::int64_t bin = upper > 0.0f ? static_cast<std::int64_t>(upper) : 0;
        const std::int64_t width = bin - previous + carry;
        previous = bin;
        if (width < min_width) {
            widths[k - 1] = min_width;
            carry = width - min_width;
        } else {
            widths[k - 1] = width;
            carry = 0;
        }
    }
    // The edges end at the index of the Nyquist bin, 480 for 960 points, but there are 481 bins,
    // so the last band takes one more.
    widths.back() += 1;
    std::int64_t sum = 0;
    for (const std::int64_t width : widths) {
        sum += width;
    }
    // The last band also settles what the minimum widths left unpaid, so that the sum is exactly
    // nb_freqs: widths adding up to 483 for 481 bins take 2 from it.
    widths.back() += nb_freqs - sum;
    // The bound above keeps the last band from going negative; a layout that
    // still did would run the bands past the spectrum.
    if (widths.back() < 0) {
        return std::unexpected(DfError{"DeepFilterNet ERB bands do not fit the spectrum", {}});
    }
    return std::vector<unsigned>(widths.begin(), widths.end());
}

std::expected<DFState, DfError> DFState::create(unsigned sr, unsigned fft_size, unsigned hop_size, unsigned nb_erb,
                                                unsigned min_nb_erb_freqs) {
    // Both memories hold fft_size − hop_size samples and must take in a whole hop, and synthesis
    // computes overlap − hop_size, which would wrap for a longer hop. The doubling is done in 64
    // bits so that it cannot overflow.
    if (std::uint64_t{hop_size} * 2 > fft_size) {
        return std::unexpected(DfError{"assertion failed: hop_size * 2 <= fft_size", {}});
    }
    if (fft_size == 0 || fft_size % 2 != 0) {
        return std::unexpected(DfError{"DeepFilterNet FFT size must be even and above 0", {}});
    }
    auto widths = TRY(deepfilternet::erb_widths(sr, fft_size, nb_erb, min_nb_erb_freqs));

    DFState state;
    state.sr_ = sr;
    state.fft_size_ = fft_size;
    state.hop_size_ = hop_size;
    state.nb_freqs_ = fft_size / 2 + 1;
    state.erb_widths_ = std::move(widths);
    state.transforms_ = std::make_unique<Transforms>(fft_size);
    state.analysis_mem_.assign(fft_size - hop_size, 0.0f);
    state.synthesis_mem_.assign(fft_size - hop_size, 0.0f);
    // The Vorbis window: its squared halves add up to 1, so with a hop of half
    // the transform, analysis straight into synthesis gives the input back.
    const double half = static_cast<double>(fft_size / 2);
    state.window_.resize(fft_size);
    for (unsigned i = 0; i < fft_size; ++i) {
        // The half-sample offset makes the window symmetric, and the sine of the squared sine
        // rises from nearly 0 at the ends to nearly 1 in the middle.
        const double inner = std::sin(std::numbers::pi / 2.0 * (static_cast<double>(i) + 0.5) / half);
        state.window_[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * inner * inner));
    }
    const auto fft = static_cast<float>(fft_size);
    // 2 × hop / fft², which undoes the factor fft of the unscaled transforms and the overlap of
    // the squared windows. For 960 points and a hop of 480 this is 1 / 960; a hop of 240 makes the
    // squares add up to 2 and the scale 1 / 1920.
    state.window_norm_ = 1.0f / (fft * fft / (2.0f * static_cast<float>(hop_size)));
    return state;
}

// The memories and running means are copied, so the copy continues from the same point of the
// signal, but it gets plans and scratch buffers of its own. A state without transforms stays
// without them.
DFState::DFState(const DFState& other)
    : window_(other.window_),
      erb_widths_(other.erb_widths_),
      analysis_mem_(other.analysis_mem_),
      synthesis_mem_(other.synthesis_mem_),
      transforms_(other.transforms_ ? std::make_unique<Transforms>(other.fft_size_) : nullptr),
      erb_norm_state_(other.erb_norm_state_),
      unit_norm_state_(other.unit_norm_state_),
      sr_(other.sr_),
      hop_size_(other.hop_size_),
      fft_size_(other.fft_size_),
      nb_freqs_(other.nb_freqs_),
      window_norm_(other.window_norm_) {}

// Copies first and then moves, so an exception during the copy leaves the target as it was.
DFState& DFState::operator=(const DFState& other) {
    if (this != &other) {
        *this = DFState(other);
    }
    return *this;
}

// Defaulted here because Transforms must be a complete type where its owner is moved or destroyed.
DFState::DFState(DFState&&) noexcept = default;
DFState& DFState::operator=(DFState&&) noexcept = default;
DFState::~DFState() = default;

// Sets the running means to falling ramps: −60 to −90 dB over the bands and 0.001 to 0.0001 over
// the complex bins. With 32 bands the step is 30 / 31 ≈ 0.97 dB. Starting above zero matters for
// the complex means, since complex_features divides by their square root. A second call puts the
// means back to these values.
std::expected<void, DfError> DFState::init_norm_states(unsigned nb_df) {
    if (nb_df < 2) {
        return std::unexpected(DfError{"DeepFilterNet config needs at least 2 ERB bands and 2 deep-filter bins", {}});
    }
    const auto nb_erb = static_cast<unsigned>(erb_widths_.size());
    erb_norm_state_.resize(nb_erb);
    const float erb_step = 30.0f / static_cast<float>(nb_erb - 1);
    for (unsigned i = 0; i < nb_erb; ++i) {
        erb_norm_state_[i] = -60.0f - static_cast<float>(i) * erb_step;
    }
    unit_norm_state_.resize(nb_df);
    const float unit_step = 0.0009f / static_cast<float>(nb_df - 1);
    for (unsigned j = 0; j < nb_df; ++j) {
        unit_norm_state_[j] = 0.001f - static_cast<float>(j) * unit_step;
    }
    return {};
}

// Builds a frame from the remembered samples followed by the new hop, windows it and transforms
// it. The memory is shifted only after the frame has been filled, because the shift overwrites the
// oldest samples.
void DFState::analysis(std::span<const float> input, std::span<std::complex<float>> spectrum) {
    check_size(input.size(), hop_size_, "analysis input");
    check_size(spectrum.size(), nb_freqs_, "analysis spectrum");
    const std::size_t overlap = fft_size_ - hop_size_;
    std::vector<float>& frame = transforms_->frame;
    for (std::size_t i = 0; i < overlap; ++i) {
        frame[i] = analysis_mem_[i] * window_[i];
    }
    for (std::size_t i = 0; i < hop_size_; ++i) {
        frame[overlap + i] = input[i] * window_[overlap + i];
    }
    // The memory keeps the newest `overlap` samples.
    std::copy(analysis_mem_.begin() + static_cast<std::ptrdiff_t>(hop_size_), analysis_mem_.end(),
              analysis_mem_.begin());
    std::copy(input.begin(), input.end(), analysis_mem_.end() - static_cast<std::ptrdiff_t>(hop_size_));

    kiss_fftr(transforms_->forward.get(), frame.data(), transforms_->bins.data());
    // The whole scale of a round trip is applied here, so synthesis adds none.
    for (std::size_t k = 0; k < nb_freqs_; ++k) {
        spectrum[k] = std::complex<float>(transforms_->bins[k].r, transforms_->bins[k].i) * window_norm_;
    }
}

// Inverse transform, second windowing, then overlap-add: the first hop of the frame is complete
// once the remainder of earlier frames is added, and the rest waits in the memory for later calls.
void DFState::synthesis(std::span<std::complex<float>> spectrum, std::span<float> output) {
    check_size(spectrum.size(), nb_freqs_, "synthesis spectrum");
    check_size(output.size(), hop_size_, "synthesis output");
    for (std::size_t k = 0; k < nb_freqs_; ++k) {
        transforms_->bins[k] = {spectrum[k].real(), spectrum[k].imag()};
    }
    std::vector<float>& y = transforms_->frame;
    kiss_fftri(transforms_->inverse.get(), transforms_->bins.data(), y.data());
    for (std::size_t i = 0; i < fft_size_; ++i) {
        y[i] *= window_[i];
    }
    for (std::size_t i = 0; i < hop_size_; ++i) {
        output[i] = y[i] + synthesis_mem_[i];
    }
    const std::size_t overlap = fft_size_ - hop_size_;
    const std::size_t kept = overlap - hop_size_;
    // Moves the pending sums one hop forward and adds this frame's share. Reading ahead of the
    // write position lets it work in place. With a hop of half the transform `kept` is 0 and the
    // loop does nothing.
    for (std::size_t i = 0; i < kept; ++i) {
        synthesis_mem_[i] = synthesis_mem_[hop_size_ + i] + y[hop_size_ + i];
    }
    // No earlier frame reaches the last hop_size samples, so they are stored instead of added.
    std::copy(y.begin() + static_cast<std::ptrdiff_t>(overlap), y.end(),
              synthesis_mem_.begin() + static_cast<std::ptrdiff_t>(kept));
}

// Mean power per band in dB, less its running mean, divided by 40. With norm_alpha 0.99, a mean of
// −60 dB and a band at −40 dB, the mean moves to −59.8 and the feature is 19.8 / 40 = 0.495.
void DFState::erb_features(std::span<const std::complex<float>> spectrum, float norm_alpha, std::span<float> output) {
    std::fill(output.begin(), output.end(), 0.0f);
    const std::size_t bands = std::min(erb_widths_.size(), output.size());
    std::size_t bin = 0;
    for (std::size_t b = 0; b < bands; ++b) {
        const unsigned width = erb_widths_[b];
        if (bin + width > spectrum.size()) {
            quorel_panic::panic("DFState: the ERB bands run past a spectrum of {} bins", spectrum.size());
        }
        // A band without bins stays at silence rather than 0 × ∞.
        if (width == 0) {
            continue;
        }
        float energy = 0.0f;
        for (unsigned i = 0; i < width; ++i, ++bin) {
            energy += std::norm(spectrum[bin]);
        }
        output[b] = energy * (1.0f / static_cast<float>(width));
    }
    // The offset of 1e-10 keeps the logarithm finite and puts silence at −100 dB.
    for (float& value : output) {
        value = 10.0f * std::log10(value + 1e-10f);
    }
    const std::size_t normalised = std::min(output.size(), erb_norm_state_.size());
    for (std::size_t k = 0; k < normalised; ++k) {
        // The mean takes in the current value before it is subtracted, so the order of these lines
        // decides the result.
        const float mean = erb_norm_state_[k] * norm_alpha + output[k] * (1.0f - norm_alpha);
        erb_norm_state_[k] = mean;
        output[k] = (output[k] - mean) / 40.0f;
    }
}

// Divides the bins by the square root of their running mean magnitude, which keeps the phase. A
// bin of magnitude 0.01 with a mean of 0.001 and norm_alpha 0.99 moves the mean to 0.00109 and
// comes out at about 0.30. Bins beyond the running means are passed on unchanged.
void DFState::complex_features(std::span<const std::complex<float>> bins, float norm_alpha,
                               std::span<std::complex<float>> output) {
    check_size(output.size(), bins.size(), "complex features");
    std::copy(bins.begin(), bins.end(), output.begin());
    const std::size_t normalised = std::min(bins.size(), unit_norm_state_.size());
    for (std::size_t k = 0; k < normalised; ++k) {
        const float mean = unit_norm_state_[k] * norm_alpha + std::abs(bins[k]) * (1.0f - norm_alpha);
        unit_norm_state_[k] = mean;
        output[k] = bins[k] / std::sqrt(mean);
    }
}

// Bins of one band share one gain, without blending across the edges, and bins beyond the last
// band that has a gain stay as they are. Only the band layout is read, so the state of one channel
// can serve any channel with the same layout.
void DFState::apply_band_gains(std::span<std::complex<float>> spectrum, std::span<const float> gains) const {
    const std::size_t bands = std::min(erb_widths_.size(), gains.size());
    std::size_t bin = 0;
    for (std::size_t b = 0; b < bands; ++b) {
        const unsigned width = erb_widths_[b];
        if (bin + width > spectrum.size()) {
            quorel_panic::panic("DFState: the ERB bands run past a spectrum of {} bins", spectrum.size());
        }
        for (unsigned i = 0; i < width; ++i, ++bin) {
            spectrum[bin] *= gains[b];
        }
    }
}

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
