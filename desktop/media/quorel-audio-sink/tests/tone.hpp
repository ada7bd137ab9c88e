#pragma once

// What a recording of a tone holds: how long it sounds (10 ms windows whose
// peak passes a threshold) and its pitch (the median distance between rising
// zero crossings, placed between samples). Gaps that a loaded machine drops
// shorten the first and leave the second as it was.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quorel_audio_sink_test {

struct Tone {
    double seconds = 0;
    double frequency = 0;
};

inline Tone tone_of(const std::vector<float>& samples, unsigned rate, float threshold = 0.1f) {
    const std::size_t window = rate / 100;
    Tone tone;
    std::vector<double> periods;
    double previous = -1;
    for (std::size_t start = 0; start + window <= samples.size(); start += window) {
        float peak = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            peak = std::max(peak, std::abs(samples[i]));
        }
        if (peak <= threshold) {
            previous = -1;
            continue;
        }
        tone.seconds += 0.01;
        for (std::size_t i = std::max<std::size_t>(start, 1); i < start + window; ++i) {
            const float a = samples[i - 1];
            const float b = samples[i];
            if (a < 0 && b >= 0) {
                const double crossing = static_cast<double>(i - 1) + a / (a - b);
                if (previous >= 0) {
                    periods.push_back(crossing - previous);
                }
                previous = crossing;
            }
        }
    }
    if (!periods.empty()) {
        std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
        tone.frequency = rate / periods[periods.size() / 2];
    }
    return tone;
}

}  // namespace quorel_audio_sink_test
