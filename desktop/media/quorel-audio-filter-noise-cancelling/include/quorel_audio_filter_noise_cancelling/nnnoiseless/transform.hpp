#pragma once

// The real transform of one analysis window: 960 samples to 481 bins (bins 0
// and 480 purely real) and back, both unnormalised, so that forward then
// inverse multiplies by 960.

#include <complex>
#include <memory>
#include <span>

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/tables.hpp"

namespace quorel_audio_filter_noise_cancelling::nnnoiseless {

// One per user: the transform's plans keep a work buffer, so two threads may
// not share one.
class RealFft {
public:
    RealFft();
    ~RealFft();
    RealFft(RealFft&&) noexcept;
    RealFft& operator=(RealFft&&) noexcept;

    void forward(std::span<const float, WINDOW_SIZE> in, std::span<std::complex<float>, FREQ_SIZE> out);
    void inverse(std::span<const std::complex<float>, FREQ_SIZE> in, std::span<float, WINDOW_SIZE> out);

private:
    struct Plans;
    std::unique_ptr<Plans> plans_;
};

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless
