/*
 * Cheap activation functions for the network: tanh from a table with a correction step, the
 * sigmoid derived from that tanh, and relu.
 */
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/util.hpp"

#include <array>
#include <cmath>
#include <cstddef>

namespace quorel_audio_filter_noise_cancelling::nnnoiseless::util {

namespace {

// tanh(0.04 × i) rounded to six decimals; 1 from i = 190 on.
const std::array<float, 201>& tanh_table() {
    static const std::array<float, 201> table = [] {
        std::array<float, 201> values{};
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>(std::round(std::tanh(0.04 * static_cast<double>(i)) * 1e6) / 1e6);
        }
        return values;
    }();
    return table;
}

}  // namespace

float tanh_approx(float x) {
    // Written so that NaN falls into the first branch.
    if (!(x < 8.0f)) {
        return 1.0f;
    }
    if (x <= -8.0f) {
        return -1.0f;
    }
    const float a = std::fabs(x);
    // Picks the nearest table point, 0.04 apart: 0.5 gives index 13 and d = -0.02. Just below 8
    // the index is at most 200, the last entry.
    const auto i = static_cast<std::size_t>(std::floor(25.0f * a + 0.5f));
    const float d = a - 0.04f * static_cast<float>(i);
    float y = tanh_table()[i];
    // Corrects for the distance d with the slope of tanh, 1 - y².
    y = y + d * (1.0f - y * y) * (1.0f - y * d);
    return x < 0.0f ? -y : y;
}

// Uses sigmoid(x) = 0.5 + 0.5 tanh(x / 2), so it saturates at 16 and NaN gives 1.
float sigmoid_approx(float x) {
    const float half = 0.5f * x;
    if (!(half < 8.0f)) {
        return 1.0f;
    }
    if (half <= -8.0f) {
        return 0.0f;
    }
    return 0.5f + 0.5f * tanh_approx(half);
}

float relu(float x) { return x > 0.0f ? x : 0.0f; }

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless::util
