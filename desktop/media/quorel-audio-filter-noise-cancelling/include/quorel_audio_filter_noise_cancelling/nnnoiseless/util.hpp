#pragma once

// Activation functions of the RNNoise network. The approximations saturate
// exactly (tanh at ±8, sigmoid at ±16), so a saturated gate is exactly 0 or 1.

namespace quorel_audio_filter_noise_cancelling::nnnoiseless::util {

// Table of tanh every 0.04 with a third-order correction; 1 for NaN.
float tanh_approx(float x);
// 0.5 + 0.5 × tanh_approx(x / 2); 1 for NaN.
float sigmoid_approx(float x);
// max(0, x); 0 for NaN.
float relu(float x);

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless::util
