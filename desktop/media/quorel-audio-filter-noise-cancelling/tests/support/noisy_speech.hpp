#pragma once

// A noisy recording for the tests of noise cancelling with the shipped
// weights: two sentences that espeak-ng speaks, at 48 kHz mono, half a
// second of silence before them, a second between and after them, all under
// white noise at 10 dB below the speech; and the measures the tests hold a
// denoised copy to.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorel_nc_test {

inline constexpr std::size_t kRate = 48000;

struct NoisySpeech {
    std::vector<float> clean;
    std::vector<float> noisy;
    // Sample ranges of noise alone after speech, 150 ms away from it and
    // from the end. The half second before the first word is left out: the
    // network settles on the noise over about its first second.
    std::vector<std::pair<std::size_t, std::size_t>> pauses;
    // The 10 ms frames that carry the speech (within 30 dB of the loudest),
    // widened by 50 ms on either side.
    std::vector<std::pair<std::size_t, std::size_t>> speech;
};

// espeak-ng's voice at 48 kHz; empty when espeak-ng or ffmpeg failed.
inline std::vector<float> spoken(const std::string& text) {
    const std::string command =
        "espeak-ng --stdout '" + text + "' | ffmpeg -v error -i - -ac 1 -ar 48000 -f f32le - 2>/dev/null";
    std::vector<float> samples;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return samples;
    }
    float chunk[4096];
    for (std::size_t read = 0; (read = std::fread(chunk, sizeof(float), 4096, pipe)) > 0;) {
        samples.insert(samples.end(), chunk, chunk + read);
    }
    if (::pclose(pipe) != 0) {
        samples.clear();
    }
    return samples;
}

// Empty `clean` when espeak-ng or ffmpeg failed.
inline NoisySpeech noisy_speech() {
    NoisySpeech made;
    const auto first = spoken("The quick brown fox jumps over the lazy dog.");
    const auto second = spoken("Noise cancelling keeps the voice and takes the hiss away.");
    if (first.size() < kRate || second.size() < kRate) {
        return made;
    }
    const auto loudness = [](float v) { return std::abs(v); };
    const float peak = std::max(std::ranges::max(first, {}, loudness), std::ranges::max(second, {}, loudness));
    const std::size_t margin = kRate * 150 / 1000;
    made.clean.assign(kRate / 2, 0.0F);
    for (const auto* sentence : {&first, &second}) {
        for (const float v : *sentence) {
            made.clean.push_back(v * 0.5F / peak);
        }
        made.pauses.emplace_back(made.clean.size() + margin, made.clean.size() + kRate - margin);
        made.clean.resize(made.clean.size() + kRate, 0.0F);
    }

    constexpr std::size_t kFrame = 480;
    std::vector<double> frame_energy(made.clean.size() / kFrame);
    for (std::size_t f = 0; f < frame_energy.size(); ++f) {
        for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) {
            frame_energy[f] += double{made.clean[i]} * made.clean[i];
        }
    }
    const double loudest = std::ranges::max(frame_energy);
    double speech_energy = 0.0;
    std::size_t speech_samples = 0;
    constexpr std::size_t kWiden = 5;
    for (std::size_t f = 0; f < frame_energy.size(); ++f) {
        if (frame_energy[f] < loudest * 1e-3) {
            continue;
        }
        speech_energy += frame_energy[f];
        speech_samples += kFrame;
        const std::size_t from = (f > kWiden ? f - kWiden : 0) * kFrame;
        const std::size_t to = std::min(f + 1 + kWiden, frame_energy.size()) * kFrame;
        if (!made.speech.empty() && made.speech.back().second >= from) {
            made.speech.back().second = to;
        } else {
            made.speech.emplace_back(from, to);
        }
    }

    // 10 dB below the speech's mean power over the frames that carry it.
    const double noise_rms = std::sqrt(speech_energy / static_cast<double>(speech_samples) / 10.0);
    std::mt19937 rng(17);
    std::normal_distribution<float> gauss(0.0F, static_cast<float>(noise_rms));
    made.noisy = made.clean;
    for (float& v : made.noisy) {
        v += gauss(rng);
    }
    return made;
}

inline double energy(std::span<const float> samples, const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    double sum = 0.0;
    for (const auto& [from, to] : ranges) {
        for (std::size_t i = from; i < std::min(to, samples.size()); ++i) {
            sum += double{samples[i]} * samples[i];
        }
    }
    return sum;
}

struct Measures {
    // How far the noise in the pauses fell, in dB.
    double noise_drop_db = 0.0;
    // The denoised speech's energy against the clean speech's, in dB.
    double speech_change_db = 0.0;
};

// `denoised` lines up with the recording sample for sample.
inline Measures measure(const NoisySpeech& fixture, std::span<const float> denoised) {
    return Measures{
        10.0 * std::log10(energy(fixture.noisy, fixture.pauses) / energy(denoised, fixture.pauses)),
        10.0 * std::log10(energy(denoised, fixture.speech) / energy(fixture.clean, fixture.speech)),
    };
}

}  // namespace quorel_nc_test
