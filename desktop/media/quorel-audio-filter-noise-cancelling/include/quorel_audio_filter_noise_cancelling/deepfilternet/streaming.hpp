#pragma once

// The streaming engine of the DeepFilterNet networks: an ONNX network whose
// inputs run along a time axis S is rewritten to take one frame (hop) per run
// and to carry whatever it needs of earlier frames in state tensors of its
// own, then planned and run by ONNX Runtime. A (transposed) convolution whose
// kernel spans S keeps its last k − 1 input frames, padding along S becomes a
// zero-initialised history (front) or a delay of the output (look-ahead, a
// cropped front), and GRU and LSTM keep their hidden state; branches of
// different delays are aligned by delay lines. Other operators that mix
// frames are refused with an error naming them.

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming {

// A dimension of an input: a fixed size, or the streaming axis S.
struct Dim {
    std::int64_t size = 0;
    bool streaming = false;

    static Dim s() { return Dim{0, true}; }
    static Dim of(std::int64_t size) { return Dim{size, false}; }
};

// An input's shape, always of 32-bit floats.
using Fact = std::vector<Dim>;

// "1,1,S,32".
std::string render(const Fact& fact);

struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;

    static Tensor zeros(std::vector<std::int64_t> shape);
};

struct TensorRef {
    std::span<const std::int64_t> shape;
    std::span<const float> data;

    TensorRef(const Tensor& tensor) : shape(tensor.shape), data(tensor.data) {}  // NOLINT: a view of any tensor
    TensorRef(std::span<const std::int64_t> shape, std::span<const float> data) : shape(shape), data(data) {}
};

class Plan;

// How far ahead a network may look (the hops its outputs lag its inputs by),
// and the words of a refusal: "<network> looks 4000000000 frames ahead, more
// than <limit> = 2".
struct LookAhead {
    std::int64_t frames = std::numeric_limits<std::int64_t>::max();
    std::string network = "The network";
    std::string limit = "the look-ahead it is run with";
};

// An ONNX network being prepared for streaming. Errors are the texts of the
// ONNX library, of ONNX Runtime or of the rewrite.
class Graph {
public:
    static std::expected<Graph, std::string> parse(std::span<const std::uint8_t> bytes);

    Graph(Graph&&) noexcept;
    Graph& operator=(Graph&&) noexcept;
    ~Graph();

    // Input number `index` of those the model declares (initialisers aside)
    // becomes f32 of this shape; a fixed size of the model that differs is
    // refused.
    std::expected<void, std::string> set_input_fact(std::size_t index, const Fact& fact);
    // The network's inputs, by name and in this order; every declared input
    // must be named.
    std::expected<void, std::string> select_inputs(const std::vector<std::string>& names);
    // The network's outputs by name, in this order: declared outputs or the
    // outputs of its nodes.
    std::expected<void, std::string> select_outputs(const std::vector<std::string>& names);
    // The name of output number `index`.
    std::expected<std::string, std::string> output_name(std::size_t index) const;

    enum class Reduction { Max, Sum };
    // A node `name` with the output `name`: `source` reduced over axis 0,
    // the axis kept.
    std::expected<void, std::string> add_reduction(Reduction reduction, const std::string& source,
                                                   const std::string& name);
    void add_constant(const std::string& name, const Tensor& value);
    // A node `name` with the output `name`: the element-wise product.
    void add_product(const std::string& left, const std::string& right, const std::string& name);

    // Analyses the shapes (going on past nodes it cannot settle), rewrites
    // the graph to stream along S with a pulse of 1 and lets ONNX Runtime
    // optimise and plan it (all optimisations, one thread). A network that
    // looks further ahead than `look_ahead` allows is refused before it is
    // planned: its delay lines would be as long as its look-ahead. The graph
    // is used up.
    std::expected<std::shared_ptr<const Plan>, std::string> into_streaming(const LookAhead& look_ahead = {}) &&;

private:
    struct Impl;
    explicit Graph(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A planned streaming network, shared read-only by every run state.
class Plan {
public:
    struct Impl;
    explicit Plan(std::unique_ptr<Impl> impl);
    ~Plan();

    const std::vector<std::string>& input_names() const;
    const std::vector<std::string>& output_names() const;
    // How many hops the outputs lag behind the inputs: output frame n of a
    // run is frame n − delay of a whole-sequence run.
    std::int64_t delay() const;

    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// One stream through a plan: the state tensors (zeros at start) and the hop
// count. A copy shares the plan and continues from a copy of the state.
class RunState {
public:
    explicit RunState(std::shared_ptr<const Plan> plan);

    // One hop: the inputs in the plan's order with S = 1; the outputs in
    // its order.
    std::expected<std::vector<Tensor>, std::string> run(std::span<const TensorRef> inputs);

    const Plan& plan() const { return *plan_; }
    // The hops run so far.
    std::int64_t hops() const { return hop_; }

private:
    std::shared_ptr<const Plan> plan_;
    std::vector<Tensor> states_;
    std::int64_t hop_ = 0;
};

// One run of a network as it is, without streaming: the reference the
// streaming runs are held to.
std::expected<std::vector<Tensor>, std::string> run_whole(std::span<const std::uint8_t> bytes,
                                                          const std::vector<std::string>& input_names,
                                                          std::span<const TensorRef> inputs,
                                                          const std::vector<std::string>& output_names);

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming
