#pragma once

// The signal state of one audio channel of the DeepFilterNet enhancer: a
// Vorbis-window short-time Fourier transform with overlap-add, the layout of
// the ERB bands, and the running normalisations that turn a spectrum into the
// networks' features. A spectrum is nb_freqs() complex bins, bin 0 first.

#include <complex>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "quorel_audio_filter_noise_cancelling/deepfilternet/error.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

class DFState {
public:
    // Refuses a hop longer than half the transform, an odd or zero transform
    // length (the real transform needs an even one), fewer than two ERB bands
    // and band minimums that do not fit the spectrum.
    static std::expected<DFState, DfError> create(unsigned sr, unsigned fft_size, unsigned hop_size, unsigned nb_erb,
                                                  unsigned min_nb_erb_freqs);

    // A copy has its own transform plans (their scratch space is written by
    // every transform), memories and normalisation states.
    DFState(const DFState& other);
    DFState& operator=(const DFState& other);
    DFState(DFState&&) noexcept;
    DFState& operator=(DFState&&) noexcept;
    ~DFState();

    // The ramps from −60 to −90 dB and from 0.001 to 0.0001; fewer than two
    // deep-filter bins are refused, as the ramp would divide by zero.
    std::expected<void, DfError> init_norm_states(unsigned nb_df);

    // One hop of input (hop_size() samples) to a spectrum.
    void analysis(std::span<const float> input, std::span<std::complex<float>> spectrum);
    // A spectrum back to one hop of output (hop_size() samples).
    void synthesis(std::span<std::complex<float>> spectrum, std::span<float> output);
    // Band levels in dB against their running mean, over 40; `output` has one
    // value per band.
    void erb_features(std::span<const std::complex<float>> spectrum, float norm_alpha, std::span<float> output);
    // The lowest nb_df bins over the square root of their running mean
    // magnitude.
    void complex_features(std::span<const std::complex<float>> bins, float norm_alpha,
                          std::span<std::complex<float>> output);
    // Multiplies each band's bins by its gain.
    void apply_band_gains(std::span<std::complex<float>> spectrum, std::span<const float> gains) const;

    unsigned sr() const { return sr_; }
    unsigned hop_size() const { return hop_size_; }
    unsigned fft_size() const { return fft_size_; }
    unsigned nb_freqs() const { return nb_freqs_; }
    float window_norm() const { return window_norm_; }
    const std::vector<float>& window() const { return window_; }
    // Bins per band, lowest band first; they add up to nb_freqs().
    const std::vector<unsigned>& erb_widths() const { return erb_widths_; }
    const std::vector<float>& erb_norm_state() const { return erb_norm_state_; }
    const std::vector<float>& unit_norm_state() const { return unit_norm_state_; }

private:
    struct Transforms;

    DFState() = default;

    std::vector<float> window_;
    std::vector<unsigned> erb_widths_;
    std::vector<float> analysis_mem_;
    std::vector<float> synthesis_mem_;
    std::unique_ptr<Transforms> transforms_;
    std::vector<float> erb_norm_state_;
    std::vector<float> unit_norm_state_;
    unsigned sr_ = 0;
    unsigned hop_size_ = 0;
    unsigned fft_size_ = 0;
    unsigned nb_freqs_ = 0;
    float window_norm_ = 0.0f;
};

// The ERB band widths of a spectrum of fft_size / 2 + 1 bins, or the refusal
// of a layout that cannot be built.
std::expected<std::vector<unsigned>, DfError> erb_widths(unsigned sr, unsigned fft_size, unsigned nb_erb,
                                                         unsigned min_nb_erb_freqs);

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
