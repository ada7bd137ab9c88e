/*
 * Builds the analysis window, the cosine transform table and the forward scale once, on first use,
 * and hands out the same constant tables afterwards.
 */
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/tables.hpp"

#include <cmath>
#include <numbers>

namespace quorel_audio_filter_noise_cancelling::nnnoiseless {

namespace {

CommonTables make_common_tables() {
    CommonTables tables{};
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        // The squares of entries i and FRAME_SIZE - 1 - i add up to 1, because the inner sine
        // squared and its mirror add up to 1.
        const double inner = std::sin(0.5 * std::numbers::pi * (static_cast<double>(i) + 0.5) / FRAME_SIZE);
        const auto value = static_cast<float>(std::sin(0.5 * std::numbers::pi * inner * inner));
        tables.window[i] = value;
        tables.window[WINDOW_SIZE - 1 - i] = value;
    }
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        for (std::size_t j = 0; j < NB_BANDS; ++j) {
            // Column 0 is scaled by the square root of one half, giving it the same norm as the
            // cosine columns.
            tables.dct_table[i * NB_BANDS + j] =
                j == 0 ? 0.70710677f
                       : static_cast<float>(std::cos((static_cast<double>(i) + 0.5) * static_cast<double>(j) *
                                                     std::numbers::pi / NB_BANDS));
        }
    }
    float energy = 0.0f;
    for (const float w : tables.window) {
        energy += w * w;
    }
    tables.forward_scale = 1.0f / energy;
    return tables;
}

}  // namespace

const CommonTables& common_tables() {
    // Initialisation of a local static runs once, even with several threads calling.
    static const CommonTables tables = make_common_tables();
    return tables;
}

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless
