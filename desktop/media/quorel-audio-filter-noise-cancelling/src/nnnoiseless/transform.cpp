/*
 * Wraps kissfft's real transforms of WINDOW_SIZE samples, forward and inverse. Both directions go
 * through the one bins array in Plans, so a RealFft must not be used by two threads at once.
 */
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/transform.hpp"

#include <kissfft/kiss_fftr.h>

#include <array>

namespace quorel_audio_filter_noise_cancelling::nnnoiseless {

namespace {

struct PlanDeleter {
    void operator()(kiss_fftr_cfg plan) const { kiss_fftr_free(plan); }
};
using Plan = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, PlanDeleter>;

}  // namespace

// The plans are built once and reused, since allocating one computes its twiddle factors.
struct RealFft::Plans {
    Plan forward{kiss_fftr_alloc(WINDOW_SIZE, 0, nullptr, nullptr)};
    Plan inverse{kiss_fftr_alloc(WINDOW_SIZE, 1, nullptr, nullptr)};
    // The transform's own bin type, copied to and from the callers' bins.
    std::array<kiss_fft_cpx, FREQ_SIZE> bins{};
};

RealFft::RealFft() : plans_(std::make_unique<Plans>()) {}
RealFft::~RealFft() = default;
// The source is left with a null plans_, so it can't transform again until it is assigned to.
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(std::span<const float, WINDOW_SIZE> in, std::span<std::complex<float>, FREQ_SIZE> out) {
    kiss_fftr(plans_->forward.get(), in.data(), plans_->bins.data());
    for (std::size_t k = 0; k < FREQ_SIZE; ++k) {
        out[k] = {plans_->bins[k].r, plans_->bins[k].i};
    }
}

// Unscaled, as is usual for kissfft: forward followed by inverse multiplies the signal by
// WINDOW_SIZE.
void RealFft::inverse(std::span<const std::complex<float>, FREQ_SIZE> in, std::span<float, WINDOW_SIZE> out) {
    for (std::size_t k = 0; k < FREQ_SIZE; ++k) {
        plans_->bins[k] = {in[k].real(), in[k].imag()};
    }
    kiss_fftri(plans_->inverse.get(), plans_->bins.data(), out.data());
}

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless
