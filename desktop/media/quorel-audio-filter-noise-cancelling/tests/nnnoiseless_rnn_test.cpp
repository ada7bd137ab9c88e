/*
 * Checks the recurrent network from its byte format up to a whole step. Small layers with hand-set
 * weights pin the weight layout, the 1/256 scale and the gate behaviour, while seeded random
 * models serve the round trip and the full step. Models pass through to_bytes and from_bytes,
 * where a malformed file must come back as an error. The last test rebuilds compute_rnn from the
 * single-layer functions, carrying its own recurrent states alongside those in RnnState.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/rnn.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/util.hpp"

namespace {

namespace nnnoiseless = quorel_audio_filter_noise_cancelling::nnnoiseless;
using nnnoiseless::rnn::Activation;
using nnnoiseless::rnn::DenseLayer;
using nnnoiseless::rnn::GruLayer;
using nnnoiseless::rnn::RnnModel;
using nnnoiseless::util::sigmoid_approx;
using nnnoiseless::util::tanh_approx;

// The sized vectors start as zeros, one bias per neuron and one weight per input and neuron, so a
// test sets just the weights it is about.
DenseLayer zero_dense(std::size_t inputs, std::size_t neurons, Activation activation = Activation::Sigmoid) {
    return {.bias = std::vector<std::int8_t>(neurons),
            .input_weights = std::vector<std::int8_t>(inputs * neurons),
            .nb_inputs = inputs,
            .nb_neurons = neurons,
            .activation = activation};
}

// Each neuron has three parts, stored in the order update gate, reset gate, candidate, hence the
// factor 3 in each vector.
GruLayer zero_gru(std::size_t inputs, std::size_t neurons) {
    return {.bias = std::vector<std::int8_t>(3 * neurons),
            .input_weights = std::vector<std::int8_t>(3 * neurons * inputs),
            .recurrent_weights = std::vector<std::int8_t>(3 * neurons * neurons),
            .nb_inputs = inputs,
            .nb_neurons = neurons,
            .activation = Activation::Tanh};
}

// A consistent model of the given layer sizes with zero weights.
RnnModel zero_model(std::size_t dense, std::size_t vad, std::size_t noise, std::size_t denoise) {
    // The input counts follow the wiring: the noise layer reads the dense output, the voice state
    // and the 42 features; the denoise layer reads the voice state, the noise state and the
    // features. A changed size thus carries through to the layers that read it.
    return {.input_dense = zero_dense(42, dense, Activation::Tanh),
            .vad_gru = zero_gru(dense, vad),
            .noise_gru = zero_gru(dense + vad + 42, noise),
            .denoise_gru = zero_gru(vad + noise + 42, denoise),
            .denoise_output = zero_dense(denoise, 22),
            .vad_output = zero_dense(vad, 1)};
}

// A refusal must also carry the one fixed message. A different message marks the test as failed
// but lets it go on.
bool loads(const std::vector<std::uint8_t>& bytes) {
    const auto model = RnnModel::from_bytes(bytes);
    if (!model) {
        EXPECT_EQ(model.error().message, "Could not load model from bytes");
    }
    return model.has_value();
}

TEST(RnnModelTest, AFileRoundTripsAndTheClassicSizesAreKept) {
    const RnnModel model = nnnoiseless::rnn::random_model(7);
    const std::vector<std::uint8_t> bytes = nnnoiseless::rnn::to_bytes(model);
    // Each of the six records has a 3-byte header, then one byte per weight and bias: 1035 + 3531
    // + 20019 + 60771 + 2137 + 28 = 87521. The first is 3 + 42 × 24 + 24.
    EXPECT_EQ(bytes.size(), 87521u);
    const auto loaded = RnnModel::from_bytes(bytes);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, model);
    EXPECT_EQ(loaded->denoise_gru.nb_neurons, 96u);
    EXPECT_NE(nnnoiseless::rnn::random_model(8), model);
}

TEST(RnnModelTest, MalformedFilesAreRefused) {
    const std::vector<std::uint8_t> valid = nnnoiseless::rnn::to_bytes(nnnoiseless::rnn::random_model(1));
    ASSERT_TRUE(loads(valid));
    // The input layer's header is bytes 0..2; the last record's last two.
    struct Case {
        const char* name;
        std::size_t index;
        std::uint8_t value;
        bool accepted;
    };
    // A header holds inputs, neurons and activation, in that order. As signed bytes 0x80 and 0xff
    // would be negative sizes; as unsigned ones they would disagree with the next layers. The last
    // record takes 3 + 24 + 1 = 28 bytes, so its neuron count is 27 from the end.
    for (const Case& c : {Case{"first byte not 42", 0, 41, false}, Case{"activation 3", 2, 3, false},
                          Case{"activation 2 (rectifier)", 2, 2, true},
                          Case{"size byte 0x80", 1, 0x80, false}, Case{"size byte 0xff", 1, 0xff, false},
                          Case{"vad output of 2 neurons", valid.size() - 27, 2, false}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so exactly one byte differs from a file that loads.
        std::vector<std::uint8_t> bytes = valid;
        bytes[c.index] = c.value;
        EXPECT_EQ(loads(bytes), c.accepted);
    }

    // The records must use up the input exactly: one byte too many is refused, and so is one too
    // few, no bytes at all, or a header cut short.
    std::vector<std::uint8_t> longer = valid;
    longer.push_back(0);
    EXPECT_FALSE(loads(longer));
    const std::vector<std::uint8_t> shorter(valid.begin(), valid.end() - 1);
    EXPECT_FALSE(loads(shorter));
    EXPECT_FALSE(loads({}));
    EXPECT_FALSE(loads({42, 24}));
}

TEST(RnnModelTest, ALayerWithoutNeuronsIsRefusedThoughTheSizesAgree) {
    // These small sizes load, so the refusals below come from the zero and not from leaving the
    // classic sizes.
    EXPECT_TRUE(loads(nnnoiseless::rnn::to_bytes(zero_model(4, 1, 3, 2))));
    // One size at a time is zero. The neighbouring layers are built to match it, so a check that
    // sizes agree would let these models through.
    for (const auto& sizes : {std::array<std::size_t, 4>{0, 1, 3, 2}, std::array<std::size_t, 4>{4, 0, 3, 2},
                              std::array<std::size_t, 4>{4, 1, 0, 2}, std::array<std::size_t, 4>{4, 1, 3, 0}}) {
        SCOPED_TRACE(testing::PrintToString(sizes));
        EXPECT_FALSE(loads(nnnoiseless::rnn::to_bytes(zero_model(sizes[0], sizes[1], sizes[2], sizes[3]))));
    }
}

TEST(ActivationTest, ApproximationsSaturateExactlyAndFollowTheFunctions) {
    EXPECT_EQ(tanh_approx(8.0f), 1.0f);
    EXPECT_EQ(tanh_approx(-8.0f), -1.0f);
    // NaN ends up at the upper limit instead of spreading through the recurrent states.
    EXPECT_EQ(tanh_approx(std::numeric_limits<float>::quiet_NaN()), 1.0f);
    EXPECT_EQ(tanh_approx(0.0f), 0.0f);
    EXPECT_EQ(sigmoid_approx(0.0f), 0.5f);
    // sigmoid(x) = ½ + ½·tanh(x / 2), so 16 is the point where the tanh argument reaches its
    // saturation at 8.
    EXPECT_EQ(sigmoid_approx(16.0f), 1.0f);
    EXPECT_EQ(sigmoid_approx(-16.0f), 0.0f);
    EXPECT_EQ(sigmoid_approx(std::numeric_limits<float>::quiet_NaN()), 1.0f);
    EXPECT_EQ(nnnoiseless::util::relu(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(nnnoiseless::util::relu(-3.0f), 0.0f);
    EXPECT_EQ(nnnoiseless::util::relu(2.5f), 2.5f);
    // Both signs, values near zero and one just short of the saturation point at 8.
    for (const float x : {0.01f, 0.3f, -0.55f, 1.234f, -2.0f, 3.9f, 7.99f}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(tanh_approx(x), std::tanh(x), 2e-6);
        EXPECT_NEAR(sigmoid_approx(x), 1.0 / (1.0 + std::exp(-x)), 2e-6);
    }
}

TEST(DenseLayerTest, WeightsAreLaidOutByInputThenNeuronAndScaledBy256) {
    DenseLayer layer = zero_dense(2, 3, Activation::Relu);
    // Neuron 0 takes weights 1 and 4: 1 × 1 + 4 × 2 = 9. Neuron-first storage would give 1 × 1 + 2
    // × 2 = 5. Neuron 2 gets 3 + 12 − 128 = −113, which the rectifier turns into 0.
    layer.input_weights = {1, 2, 3, 4, 5, 6};
    layer.bias = {0, 0, -128};
    const std::array<float, 2> in = {1.0f, 2.0f};
    std::array<float, 3> out{};
    nnnoiseless::rnn::compute_dense(layer, out, in);
    EXPECT_EQ(out[0], 9.0f / 256.0f);
    EXPECT_EQ(out[1], 12.0f / 256.0f);
    EXPECT_EQ(out[2], 0.0f);

    DenseLayer biased = zero_dense(2, 1, Activation::Sigmoid);
    // All weights are zero, so the input drops out and the bias alone gives 64 / 256 = 0.25.
    biased.bias = {64};
    std::array<float, 1> probability{};
    nnnoiseless::rnn::compute_dense(biased, probability, in);
    EXPECT_EQ(probability[0], sigmoid_approx(0.25f));
}

TEST(GruLayerTest, ASaturatedUpdateGateKeepsTheStateOrTakesTheCandidate) {
    // Two inputs, of which only the second is set, so that a wrong weight
    // layout reads other gates' weights.
    const std::array<float, 2> in = {0.0f, 100.0f};
    for (const std::int8_t update_weight : {std::int8_t{127}, std::int8_t{-127}}) {
        SCOPED_TRACE(static_cast<int>(update_weight));
        GruLayer layer = zero_gru(2, 2);
        // Input 1, part g, neuron j at 1 × 6 + g × 2 + j.
        layer.input_weights[6] = update_weight;
        layer.input_weights[7] = update_weight;
        // Only the candidates have a bias: 64 / 256 = 0.25 and −32 / 256 = −0.125. With zero
        // recurrent weights the old state does not enter them.
        layer.bias = {0, 0, 0, 0, 64, -32};
        std::array<float, 2> state = {0.3f, -0.7f};
        nnnoiseless::rnn::compute_gru(layer, state, in);
        // The gate's input is ±127 × 100 / 256, about ±49.6, far beyond saturation. The gate is
        // therefore exactly 1 or 0, and the state can be compared without a tolerance.
        if (update_weight > 0) {
            EXPECT_EQ(state, (std::array<float, 2>{0.3f, -0.7f}));
        } else {
            EXPECT_EQ(state, (std::array<float, 2>{tanh_approx(0.25f), tanh_approx(-0.125f)}));
        }
    }
}

TEST(GruLayerTest, TheCandidateSeesTheOldStateThroughTheResetGate) {
    // Update gates shut (the new state is the candidate); the reset gate of
    // neuron 0 open and that of neuron 1 shut. Candidate 0 reads reset value
    // 0, candidate 1 reads reset value 1, each with weight 64.
    GruLayer layer = zero_gru(1, 2);
    // The pairs are update, reset and candidate for neurons 0 and 1, so the candidates take
    // nothing from the input itself.
    layer.input_weights = {-127, -127, 127, -127, 0, 0};
    // Recurrent weights are indexed by source neuron × 6 + part × 2 + target neuron; the 4 selects
    // the candidate part.
    layer.recurrent_weights[0 * 6 + 4 + 0] = 64;
    layer.recurrent_weights[1 * 6 + 4 + 1] = 64;
    std::array<float, 2> state = {2.0f, 1.0f};
    const std::array<float, 1> in = {100.0f};
    nnnoiseless::rnn::compute_gru(layer, state, in);
    // 64 / 256 × old state 2.0 × reset 1 = 0.5. For neuron 1 the closed reset gate removes the old
    // state of 1.0, leaving tanh(0) = 0.
    EXPECT_EQ(state[0], tanh_approx(0.5f));
    EXPECT_EQ(state[1], 0.0f);
}

TEST(RnnTest, AStepFollowsTheLayersInTheirOrderAndAdvancesTheStates) {
    const RnnModel model = nnnoiseless::rnn::random_model(3);
    nnnoiseless::rnn::RnnState state(model);
    ASSERT_EQ(state.noise_gru_state.size(), 48u);

    // The same step by hand, with the layers' inputs concatenated as the
    // network reads them.
    std::vector<float> vad_state(24);
    std::vector<float> noise_state(48);
    std::vector<float> denoise_state(96);
    // The hand-kept states live outside the loop and start at zero. From the second step on, the
    // comparison also covers what the earlier steps left in them.
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        std::array<float, 42> features{};
        for (std::size_t i = 0; i < features.size(); ++i) {
            features[i] = std::sin(0.7f * static_cast<float>(i + 42 * step)) * 3.0f;
        }
        std::array<float, 22> gains{};
        // Starts outside the range of a probability, so an output that was never written would
        // show.
        float vad = -1.0f;
        nnnoiseless::rnn::compute_rnn(state, gains, vad, features);

        std::vector<float> dense(24);
        nnnoiseless::rnn::compute_dense(model.input_dense, dense, features);
        nnnoiseless::rnn::compute_gru(model.vad_gru, vad_state, dense);
        std::array<float, 1> expected_vad{};
        // The voice output reads the state already updated in this step, as the noise and denoise
        // layers do below.
        nnnoiseless::rnn::compute_dense(model.vad_output, expected_vad, vad_state);
        // The order matters, since weights are found by input position: dense 24, voice 24,
        // features 42, together 90 inputs.
        std::vector<float> noise_input = dense;
        noise_input.insert(noise_input.end(), vad_state.begin(), vad_state.end());
        noise_input.insert(noise_input.end(), features.begin(), features.end());
        nnnoiseless::rnn::compute_gru(model.noise_gru, noise_state, noise_input);
        // Voice 24, noise 48, features 42, together 114 inputs; the dense output is not fed in
        // here.
        std::vector<float> denoise_input = vad_state;
        denoise_input.insert(denoise_input.end(), noise_state.begin(), noise_state.end());
        denoise_input.insert(denoise_input.end(), features.begin(), features.end());
        nnnoiseless::rnn::compute_gru(model.denoise_gru, denoise_state, denoise_input);
        std::array<float, 22> expected_gains{};
        nnnoiseless::rnn::compute_dense(model.denoise_output, expected_gains, denoise_state);

        EXPECT_EQ(vad, expected_vad[0]);
        EXPECT_EQ(gains, expected_gains);
        EXPECT_EQ(state.vad_gru_state, vad_state);
        EXPECT_EQ(state.noise_gru_state, noise_state);
        EXPECT_EQ(state.denoise_gru_state, denoise_state);
        for (const float gain : gains) {
            EXPECT_GE(gain, 0.0f);
            EXPECT_LE(gain, 1.0f);
        }
    }
    // Guards against a match of states that never left zero.
    EXPECT_NE(state.denoise_gru_state, std::vector<float>(96));
}

}  // namespace
