#pragma once

// The waveform the editor draws for an audio clip: for each slice of time the
// lowest and highest sample, each as one byte through a curve that makes
// quiet passages visible.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quorel_waveform {

struct WaveformOptions {
    std::string path;
    // Slices per second of audio; 0 gives an empty waveform.
    std::uint64_t buckets_per_second = 100;
};

struct WaveformError {
    std::string message;
};

// Two bytes a bucket, in time order: the minimum's, then the maximum's.
// Only opening the decoder can fail ("unable to open decoder: …"); a later
// decoding error ends the waveform there.
std::expected<std::vector<std::uint8_t>, WaveformError> compute(WaveformOptions options);

}  // namespace quorel_waveform
