/*
 * Loads, saves, randomly fills and runs a small recurrent noise-suppression network. A model is
 * six layers stored back to back in one fixed order, which from_bytes, to_bytes and random_model
 * all follow. ModelReader parses the bytes and consistent checks that the layer sizes fit each
 * other; compute_rnn relies on both, since it uses fixed work arrays and checks no size itself.
 * Each compute_rnn call takes one set of features, updates the three GRU states kept in RnnState
 * and writes the band gains and one voice value, so calls must follow the order of the audio.
 */
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/rnn.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/util.hpp"

namespace quorel_audio_filter_noise_cancelling::nnnoiseless::rnn {

namespace {

// Limits of the computation's fixed work arrays.
constexpr std::size_t kMaxGruNeurons = 128;
// Has to hold the joined inputs of a GRU. For a parsed model each layer's input count came from a
// signed byte, so the joined vectors that consistent ties to those counts have at most 127 values.
constexpr std::size_t kMaxInputs = 384;

// Weights and biases are signed bytes counting in steps of 1/256, so a stored 64 stands for 0.25.
// The scale is applied once to the finished sum, bias included.
constexpr float kWeightScale = 1.0f / 256.0f;

// A forward-only cursor over the model bytes. position_ moves only after a length check has
// passed, so it never exceeds the size and the unsigned subtractions below can't wrap.
class ModelReader {
public:
    explicit ModelReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool at_end() const { return position_ == bytes_.size(); }

    // A record's two sizes (signed bytes, not negative) and its activation.
    bool header(std::size_t& nb_inputs, std::size_t& nb_neurons, Activation& activation) {
        // Nothing is consumed or written to the outputs when the header is short or invalid.
        if (bytes_.size() - position_ < 3) {
            return false;
        }
        const auto inputs = static_cast<std::int8_t>(bytes_[position_]);
        const auto neurons = static_cast<std::int8_t>(bytes_[position_ + 1]);
        const std::uint8_t kind = bytes_[position_ + 2];
        // Sizes are thus 0 to 127, which keeps every later weight count small (3 × 127 × 127 =
        // 48387 at most, so no overflow) and every GRU within kMaxGruNeurons. The check on kind
        // makes the cast to Activation below yield a named value.
        if (inputs < 0 || neurons < 0 || kind > static_cast<std::uint8_t>(Activation::Relu)) {
            return false;
        }
        position_ += 3;
        nb_inputs = static_cast<std::size_t>(inputs);
        nb_neurons = static_cast<std::size_t>(neurons);
        activation = static_cast<Activation>(kind);
        return true;
    }

    // Takes count signed bytes, or none at all if fewer are left. The check comes before the
    // resize, so a short file causes no allocation for weights it doesn't hold.
    bool weights(std::size_t count, std::vector<std::int8_t>& out) {
        if (bytes_.size() - position_ < count) {
            return false;
        }
        out.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = static_cast<std::int8_t>(bytes_[position_ + i]);
        }
        position_ += count;
        return true;
    }

    // Record order is header, input weights, bias. The || chain stops at the first failure, and
    // the weight counts are evaluated only after header has filled in the sizes.
    std::optional<DenseLayer> dense() {
        DenseLayer layer;
        if (!header(layer.nb_inputs, layer.nb_neurons, layer.activation) ||
            !weights(layer.nb_inputs * layer.nb_neurons, layer.input_weights) ||
            !weights(layer.nb_neurons, layer.bias)) {
            return std::nullopt;
        }
        return layer;
    }

    // Laid out like a dense record, with recurrent weights between input weights and bias. The
    // factor 3 is for the update gate, the reset gate and the candidate value, stored in that
    // order.
    std::optional<GruLayer> gru() {
        GruLayer layer;
        if (!header(layer.nb_inputs, layer.nb_neurons, layer.activation) ||
            !weights(3 * layer.nb_neurons * layer.nb_inputs, layer.input_weights) ||
            !weights(3 * layer.nb_neurons * layer.nb_neurons, layer.recurrent_weights) ||
            !weights(3 * layer.nb_neurons, layer.bias)) {
            return std::nullopt;
        }
        return layer;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Checks that the layers can be wired as compute_rnn joins them: the noise GRU reads dense output,
// voice state and features, the denoise GRU reads voice state, noise state and features. With 24
// dense and 24 voice neurons, the noise GRU must declare 48 + NB_FEATURES inputs. The output sizes
// matter as much, because gains has room for NB_BANDS values and vad for one.
bool consistent(const RnnModel& m) {
    const std::size_t dense = m.input_dense.nb_neurons;
    const std::size_t vad = m.vad_gru.nb_neurons;
    const std::size_t noise = m.noise_gru.nb_neurons;
    const std::size_t denoise = m.denoise_gru.nb_neurons;
    // Every layer needs a neuron: the file's checks alone let the input layer
    // and the GRUs have none, which the computation cannot work with.
    const bool every_layer_has_neurons = dense > 0 && vad > 0 && noise > 0 && denoise > 0 &&
                                         m.denoise_output.nb_neurons > 0 && m.vad_output.nb_neurons > 0;
    return every_layer_has_neurons && m.input_dense.nb_inputs == NB_FEATURES && m.vad_gru.nb_inputs == dense &&
           m.vad_output.nb_inputs == vad && m.noise_gru.nb_inputs == dense + vad + NB_FEATURES &&
           m.denoise_gru.nb_inputs == vad + noise + NB_FEATURES && m.denoise_output.nb_inputs == denoise &&
           m.denoise_output.nb_neurons == NB_BANDS && m.vad_output.nb_neurons == 1;
}

float activate(Activation activation, float sum) {
    switch (activation) {
        case Activation::Tanh:
            return util::tanh_approx(sum);
        case Activation::Sigmoid:
            return util::sigmoid_approx(sum);
        case Activation::Relu:
            return util::relu(sum);
    }
    // Reached only by a value outside the enumerators, which header refuses in a file.
    return util::relu(sum);
}

// Each size is cut to one byte and read back as signed, so it must not exceed 127: 200 would come
// back as -56 and be refused by header.
void write_header(std::vector<std::uint8_t>& out, std::size_t nb_inputs, std::size_t nb_neurons,
                  Activation activation) {
    out.push_back(static_cast<std::uint8_t>(nb_inputs));
    out.push_back(static_cast<std::uint8_t>(nb_neurons));
    out.push_back(static_cast<std::uint8_t>(activation));
}

void write_weights(std::vector<std::uint8_t>& out, const std::vector<std::int8_t>& weights) {
    for (const std::int8_t weight : weights) {
        out.push_back(static_cast<std::uint8_t>(weight));
    }
}

void write_dense(std::vector<std::uint8_t>& out, const DenseLayer& layer) {
    write_header(out, layer.nb_inputs, layer.nb_neurons, layer.activation);
    write_weights(out, layer.input_weights);
    write_weights(out, layer.bias);
}

void write_gru(std::vector<std::uint8_t>& out, const GruLayer& layer) {
    write_header(out, layer.nb_inputs, layer.nb_neurons, layer.activation);
    write_weights(out, layer.input_weights);
    write_weights(out, layer.recurrent_weights);
    write_weights(out, layer.bias);
}

// Takes the top eight bits of each draw as a signed byte, so a draw starting with 0xC8 gives -56.
// No standard distribution is used, as their results may differ between libraries while the
// engine's sequence is fixed; a seed therefore gives the same weights everywhere.
std::vector<std::int8_t> random_weights(std::mt19937_64& random, std::size_t count) {
    std::vector<std::int8_t> weights(count);
    for (std::int8_t& weight : weights) {
        weight = static_cast<std::int8_t>(static_cast<std::uint8_t>(random() >> 56));
    }
    return weights;
}

// The draws come in a fixed order, input weights and then bias. Swapping them would change the
// model that a given seed produces.
DenseLayer random_dense(std::mt19937_64& random, std::size_t nb_inputs, std::size_t nb_neurons,
                        Activation activation) {
    DenseLayer layer{.nb_inputs = nb_inputs, .nb_neurons = nb_neurons, .activation = activation};
    layer.input_weights = random_weights(random, nb_inputs * nb_neurons);
    layer.bias = random_weights(random, nb_neurons);
    return layer;
}

GruLayer random_gru(std::mt19937_64& random, std::size_t nb_inputs, std::size_t nb_neurons) {
    GruLayer layer{.nb_inputs = nb_inputs, .nb_neurons = nb_neurons, .activation = Activation::Tanh};
    layer.input_weights = random_weights(random, 3 * nb_neurons * nb_inputs);
    layer.recurrent_weights = random_weights(random, 3 * nb_neurons * nb_neurons);
    layer.bias = random_weights(random, 3 * nb_neurons);
    return layer;
}

}  // namespace

// Reads the layers in file order, each only if the one before it was read, because after a failure
// the position no longer marks the start of a record. Bytes left over after the last layer are an
// error too, and all failures give the same message.
std::expected<RnnModel, ModelError> RnnModel::from_bytes(std::span<const std::uint8_t> bytes) {
    ModelReader reader(bytes);
    auto input_dense = reader.dense();
    auto vad_gru = input_dense ? reader.gru() : std::nullopt;
    auto noise_gru = vad_gru ? reader.gru() : std::nullopt;
    auto denoise_gru = noise_gru ? reader.gru() : std::nullopt;
    auto denoise_output = denoise_gru ? reader.dense() : std::nullopt;
    auto vad_output = denoise_output ? reader.dense() : std::nullopt;
    if (!vad_output || !reader.at_end()) {
        return std::unexpected(ModelError{std::string(kModelError)});
    }
    RnnModel model{.input_dense = std::move(*input_dense),
                   .vad_gru = std::move(*vad_gru),
                   .noise_gru = std::move(*noise_gru),
                   .denoise_gru = std::move(*denoise_gru),
                   .denoise_output = std::move(*denoise_output),
                   .vad_output = std::move(*vad_output)};
    if (!consistent(model)) {
        return std::unexpected(ModelError{std::string(kModelError)});
    }
    return model;
}

// Writes what from_bytes reads, with no overall header or length. A dense layer of 24 inputs and
// one neuron takes 3 + 24 + 1 = 28 bytes.
std::vector<std::uint8_t> to_bytes(const RnnModel& model) {
    std::vector<std::uint8_t> out;
    write_dense(out, model.input_dense);
    write_gru(out, model.vad_gru);
    write_gru(out, model.noise_gru);
    write_gru(out, model.denoise_gru);
    write_dense(out, model.denoise_output);
    write_dense(out, model.vad_output);
    return out;
}

// The sizes are chosen to meet the rules of consistent, so the result can run in compute_rnn. The
// statement order fixes which draws go to which layer.
RnnModel random_model(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    constexpr std::size_t kDense = 24;
    constexpr std::size_t kVad = 24;
    constexpr std::size_t kNoise = 48;
    constexpr std::size_t kDenoise = 96;
    RnnModel model;
    model.input_dense = random_dense(random, NB_FEATURES, kDense, Activation::Tanh);
    model.vad_gru = random_gru(random, kDense, kVad);
    model.noise_gru = random_gru(random, kDense + kVad + NB_FEATURES, kNoise);
    model.denoise_gru = random_gru(random, kVad + kNoise + NB_FEATURES, kDenoise);
    model.denoise_output = random_dense(random, kDenoise, NB_BANDS, Activation::Sigmoid);
    model.vad_output = random_dense(random, kVad, 1, Activation::Sigmoid);
    return model;
}

// One zero per GRU neuron, so the first frame starts without any memory of earlier audio.
RnnState::RnnState(RnnModel network)
    : vad_gru_state(network.vad_gru.nb_neurons, 0.0f),
      noise_gru_state(network.noise_gru.nb_neurons, 0.0f),
      denoise_gru_state(network.denoise_gru.nb_neurons, 0.0f),
      model(std::move(network)) {}

// Writes only the first nb_neurons values of out, which may be longer. Weights are grouped by
// input: with 24 neurons, the weight from input 2 to neuron 5 is at 2 × 24 + 5 = 53.
void compute_dense(const DenseLayer& layer, std::span<float> out, std::span<const float> in) {
    const std::size_t n = layer.nb_neurons;
    for (std::size_t j = 0; j < n; ++j) {
        float sum = layer.bias[j];
        for (std::size_t i = 0; i < layer.nb_inputs; ++i) {
            sum += static_cast<float>(layer.input_weights[i * n + j]) * in[i];
        }
        out[j] = activate(layer.activation, sum * kWeightScale);
    }
}

// Advances one GRU by one step in place: state holds the previous output on entry and the new one
// on return. The weights of one input (or one recurrent value) fill a stride of three parts of n,
// so with n = 24, input 2, part 1 and neuron 5 the index is 2 × 72 + 24 + 5 = 173.
void compute_gru(const GruLayer& layer, std::span<float> state, std::span<const float> in) {
    const std::size_t n = layer.nb_neurons;
    const std::size_t stride = 3 * n;
    std::array<float, kMaxGruNeurons> update;
    std::array<float, kMaxGruNeurons> reset;
    std::array<float, kMaxGruNeurons> candidate;
    // The sum of gate part `part` of neuron j over the inputs and the values
    // given for the state.
    const auto gate_sum = [&](std::size_t part, std::size_t j, std::span<const float> recurrent) {
        float sum = layer.bias[part * n + j];
        for (std::size_t i = 0; i < layer.nb_inputs; ++i) {
            sum += static_cast<float>(layer.input_weights[i * stride + part * n + j]) * in[i];
        }
        for (std::size_t i = 0; i < n; ++i) {
            sum += static_cast<float>(layer.recurrent_weights[i * stride + part * n + j]) * recurrent[i];
        }
        return sum * kWeightScale;
    };
    // The passes stay separate because every gate sum reads the whole old state. Writing state[j]
    // before the sums are finished would feed new values to the later neurons.
    for (std::size_t j = 0; j < n; ++j) {
        update[j] = util::sigmoid_approx(gate_sum(0, j, state));
    }
    // Holds the reset gate already multiplied by the old state, ready to serve as the recurrent
    // input of the candidate.
    for (std::size_t j = 0; j < n; ++j) {
        reset[j] = util::sigmoid_approx(gate_sum(1, j, state)) * state[j];
    }
    for (std::size_t j = 0; j < n; ++j) {
        candidate[j] = activate(layer.activation, gate_sum(2, j, std::span<const float>(reset.data(), n)));
    }
    // Blends old and new: with update 0.75, old state 0.4 and candidate 0.8 the result is 0.3 +
    // 0.2 = 0.5. An update near 1 keeps the old state.
    for (std::size_t j = 0; j < n; ++j) {
        state[j] = update[j] * state[j] + (1.0f - update[j]) * candidate[j];
    }
}

// Runs one frame through the network. The model must satisfy consistent, as the copies below trust
// its sizes, and state carries the memory over to the next call.
void compute_rnn(RnnState& state, std::span<float, NB_BANDS> gains, float& vad,
                 std::span<const float, NB_FEATURES> features) {
    const RnnModel& model = state.model;
    std::array<float, kMaxInputs> first{};
    std::array<float, kMaxInputs> second{};
    const std::size_t dense = model.input_dense.nb_neurons;
    const std::size_t nb_vad = model.vad_gru.nb_neurons;
    const std::size_t nb_noise = model.noise_gru.nb_neurons;

    // Fills only the front of first, and the voice GRU then reads just those values, its input
    // count being equal to the dense neuron count.
    compute_dense(model.input_dense, first, features);
    compute_gru(model.vad_gru, state.vad_gru_state, first);
    compute_dense(model.vad_output, std::span<float>(&vad, 1), state.vad_gru_state);

    // Appends this frame's voice state, not the previous one, so it must follow the voice GRU.
    // With 24 dense and 24 voice neurons, first now holds the dense output at 0 to 23, the voice
    // state at 24 to 47 and the features from 48.
    std::copy(state.vad_gru_state.begin(), state.vad_gru_state.end(), first.begin() + dense);
    std::copy(features.begin(), features.end(), first.begin() + dense + nb_vad);
    compute_gru(model.noise_gru, state.noise_gru_state, first);

    // Joined anew in a second array: with 24 voice and 48 noise neurons, the voice state is at 0
    // to 23, the noise state at 24 to 71 and the features from 72.
    std::copy(state.vad_gru_state.begin(), state.vad_gru_state.end(), second.begin());
    std::copy(state.noise_gru_state.begin(), state.noise_gru_state.end(), second.begin() + nb_vad);
    std::copy(features.begin(), features.end(), second.begin() + nb_vad + nb_noise);
    compute_gru(model.denoise_gru, state.denoise_gru_state, second);
    compute_dense(model.denoise_output, gains, state.denoise_gru_state);
}

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless::rnn
