#pragma once

// The rewrite of a pruned ONNX graph whose inputs run along S into one that
// takes a frame per run and carries what it needs of earlier frames in state
// tensors of its own.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "onnx_graph.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming::detail {

struct State {
    std::string input;
    std::string output;
    std::vector<std::int64_t> shape;
};

// The rewrite of one pruned graph to a pulse of one frame along S.
class Rewriter {
public:
    Rewriter(onnx::ModelProto& model, ShapeMap probe_a, ShapeMap probe_b);

    Result<std::vector<State>> run(std::int64_t& network_delay, bool& uses_hop);

private:
    bool streams(const std::string& name) const { return delays_.contains(name); }

    std::string fresh(std::string_view what) { return fmt::format("stream_{}_{}", what, counter_++); }

    std::string constant_ints(const std::vector<std::int64_t>& values, bool scalar = false);

    onnx::NodeProto& add_node(std::string op, std::vector<std::string> inputs, std::vector<std::string> outputs);

    Result<std::vector<std::int64_t>> sizes(const std::string& name, const onnx::NodeProto& node,
                                            const ShapeMap& probe) const;

    // The axis of `name` that runs along S.
    Result<std::size_t> axis_of(const std::string& name, const onnx::NodeProto& node) const;

    // The sizes of `name` in one frame (S = 1) with `length` frames on the
    // axis along S.
    Result<std::vector<std::int64_t>> frame_shape(const std::string& name, const onnx::NodeProto& node,
                                                  std::size_t axis, std::int64_t length) const;

    std::optional<std::vector<std::int64_t>> constant_values(const std::string& name) const;

    bool is_zero_constant(const std::string& name) const;

    State add_state(std::vector<std::int64_t> shape);

    // 1.0 from the hop at which a tensor of this delay reaches the network's
    // first frame, 0.0 before.
    std::string mask(std::int64_t delay);

    // The frames before the network's first frame read as zeros, as the
    // padding or the history they stand for.
    std::string masked(const std::string& name);

    void slice(const std::string& input, std::size_t axis, std::int64_t start, std::int64_t end,
               const std::string& output);

    // The last `length` frames before this one joined with it, and the state
    // that carries them to the next hop; `original` is the tensor of the
    // analysed graph that `input` stands for.
    Result<std::string> window(const std::string& input, const std::string& original, const onnx::NodeProto& node,
                               std::size_t axis, std::int64_t length);

    // `name` held back by `hops` more hops.
    Result<std::string> delayed(const std::string& name, std::int64_t hops, const onnx::NodeProto& node);

    // Brings the streaming inputs of `node` to one delay; returns it.
    Result<std::int64_t> align(onnx::NodeProto& node);

    void mark_outputs(const onnx::NodeProto& node, std::int64_t delay);

    Result<void> refuse(const onnx::NodeProto& node, std::string_view why) const;

    static std::size_t normalised(std::int64_t axis, std::size_t rank);

    Result<void> rewrite(const onnx::NodeProto& original);

    // Accepts the operators that work frame by frame on their input's axis
    // along S.
    Result<void> check_framewise(const onnx::NodeProto& node);
    // The parts of that check for the operators that name axes (`t` is the
    // axis along S of a first input of `rank` axes), for products, and for
    // normalisations.
    Result<void> check_axes(const onnx::NodeProto& node, std::size_t t, std::size_t rank);
    Result<void> check_product(const onnx::NodeProto& node, std::size_t t, std::size_t rank);
    Result<void> check_normalisation(const onnx::NodeProto& node, std::size_t t);

    // Without axes a squeeze takes every axis of size 1, and in a run of one
    // frame the axis along S is one of them.
    Result<void> check_squeeze(const onnx::NodeProto& node);

    // A reshape keeps frames apart when the axis along S keeps its size and
    // everything in front of it keeps its size too.
    Result<void> check_reshape(const onnx::NodeProto& node, std::size_t t);

    // The axis along S of the node's first input, which alone may run
    // along S.
    Result<std::size_t> data_axis(const onnx::NodeProto& node) const;

    Result<void> convolution(const onnx::NodeProto& original);

    Result<void> pad(const onnx::NodeProto& original);

    Result<void> recurrent(const onnx::NodeProto& original);

    // All outputs along S leave with the largest delay among them.
    Result<void> align_outputs(std::int64_t& network_delay);

    onnx::GraphProto& graph_;
    int opset_;
    ShapeMap a_;
    ShapeMap b_;
    std::map<std::string, const onnx::TensorProto*> constants_;
    std::set<std::string> initializer_names_;
    std::map<std::string, int> users_count_;
    std::map<std::string, std::int64_t> delays_;
    std::map<std::pair<std::string, std::int64_t>, std::string> delayed_;
    std::map<std::int64_t, std::string> masks_;
    std::vector<onnx::NodeProto> nodes_;
    std::vector<State> states_;
    int counter_ = 0;
};

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming::detail
