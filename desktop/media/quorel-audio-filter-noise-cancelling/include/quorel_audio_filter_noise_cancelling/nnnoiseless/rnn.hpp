#pragma once

// The recurrent network of the RNNoise stage and its model file
// "nnnoiseless.rnn": a dense input layer, three GRUs (voice activity, noise,
// denoise) and two dense outputs (22 band gains, the voice probability), all
// with signed 8-bit weights scaled by 1/256.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/tables.hpp"

namespace quorel_audio_filter_noise_cancelling::nnnoiseless::rnn {

// The byte values of the model file.
enum class Activation : std::uint8_t { Tanh = 0, Sigmoid = 1, Relu = 2 };

struct DenseLayer {
    std::vector<std::int8_t> bias;  // one per neuron
    // Input i of neuron j at i × nb_neurons + j.
    std::vector<std::int8_t> input_weights;
    std::size_t nb_inputs = 0;
    std::size_t nb_neurons = 0;
    Activation activation = Activation::Tanh;

    friend bool operator==(const DenseLayer&, const DenseLayer&) = default;
};

// Gate parts g: 0 update, 1 reset, 2 candidate; N = nb_neurons.
struct GruLayer {
    std::vector<std::int8_t> bias;  // part g of neuron j at g × N + j
    // Input i, part g, neuron j at i × 3N + g × N + j.
    std::vector<std::int8_t> input_weights;
    // The same layout for state value i.
    std::vector<std::int8_t> recurrent_weights;
    std::size_t nb_inputs = 0;
    std::size_t nb_neurons = 0;
    // Of the candidate.
    Activation activation = Activation::Tanh;

    friend bool operator==(const GruLayer&, const GruLayer&) = default;
};

inline constexpr std::string_view kModelError = "Could not load model from bytes";

struct ModelError {
    std::string message;
};

struct RnnModel {
    DenseLayer input_dense;
    GruLayer vad_gru;
    GruLayer noise_gru;
    GruLayer denoise_gru;
    DenseLayer denoise_output;
    DenseLayer vad_output;

    // The whole file; anything malformed or inconsistent is kModelError.
    static std::expected<RnnModel, ModelError> from_bytes(std::span<const std::uint8_t> bytes);

    friend bool operator==(const RnnModel&, const RnnModel&) = default;
};

// The file form of a model, for the developer tool and tests.
std::vector<std::uint8_t> to_bytes(const RnnModel& model);

// A model of the classic sizes (dense 42→24 tanh; GRUs of 24, 48 and 96
// neurons with tanh candidates; outputs 22 and 1, sigmoid) whose weights are
// drawn from the seed, for the developer tool, tests and benchmarks.
RnnModel random_model(std::uint64_t seed);

struct RnnState {
    explicit RnnState(RnnModel model);

    // Zero at creation; advanced only by compute_rnn.
    std::vector<float> vad_gru_state;
    std::vector<float> noise_gru_state;
    std::vector<float> denoise_gru_state;
    RnnModel model;
};

// out[j] = activation((bias[j] + Σ weight × in) / 256) over the first
// nb_inputs values of in.
void compute_dense(const DenseLayer& layer, std::span<float> out, std::span<const float> in);
// One step of the GRU on its state of nb_neurons values; every gate reads the
// old state.
void compute_gru(const GruLayer& layer, std::span<float> state, std::span<const float> in);
// One step of the network: 22 band gains and the voice probability.
void compute_rnn(RnnState& state, std::span<float, NB_BANDS> gains, float& vad,
                 std::span<const float, NB_FEATURES> features);

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless::rnn
