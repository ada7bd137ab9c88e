#include "quorel_sample/audio.hpp"

#include <cmath>

namespace quorel_sample {

float AudioSample::peak() const {
    const auto block = data();
    float peak = 0.0F;
    for (const float value : block->samples()) {
        // A NaN compares false, so it never becomes the peak.
        if (std::fabs(value) > peak) {
            peak = std::fabs(value);
        }
    }
    return peak;
}

namespace audio {

std::shared_ptr<const AudioSample> RetimedAudioSample::create(std::shared_ptr<const AudioSample> inner,
                                                              quorel_time::Time time) {
    return std::make_shared<const RetimedAudioSample>(std::move(inner), time);
}

}  // namespace audio

}  // namespace quorel_sample
