#include "quorel_audio_filter_noise_cancelling/deepfilternet/streaming.hpp"
#include "quorel_sys/try.hpp"

#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/defs/tensor_proto_util.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorel_vad/onnx_runtime.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming {

namespace ort = quorel_vad::onnx_runtime;

namespace {

constexpr std::string_view kStreamingAxis = "S";
// The name of the hop counter that the rewrite adds when some state must
// stay zero until the stream reaches the network's first frame.
constexpr std::string_view kHopInput = "stream_hop";
// The shape analysis runs with S at two sizes; the axes whose sizes differ
// run along S. Both are larger than any kernel or look-ahead of a network.
constexpr std::int64_t kProbeA = 64;
constexpr std::int64_t kProbeB = 97;

template <typename T>
using Result = std::expected<T, std::string>;

bool is_elementwise(const std::string& op) {
    static const std::set<std::string> kOps = {
        "Abs",      "Acos",     "Add",      "And",         "Asin",      "Atan",  "BitShift", "Cast",    "Ceil",
        "Celu",     "Clip",     "Cos",      "Div",         "Dropout",   "Elu",   "Equal",    "Erf",     "Exp",
        "Floor",    "Gelu",     "Greater",  "GreaterOrEqual", "HardSigmoid", "HardSwish", "Identity", "IsInf", "IsNaN",
        "LeakyRelu", "Less",    "LessOrEqual", "Log",       "Max",       "Mean",  "Min",      "Mod",     "Mul",
        "Neg",      "Not",      "Or",       "Pow",         "PRelu",     "Reciprocal", "Relu", "Round",  "Selu",
        "Shrink",   "Sigmoid",  "Sign",     "Sin",         "Softplus",  "Softsign", "Sqrt",   "Sub",     "Sum",
        "Tan",      "Tanh",     "ThresholdedRelu", "Where", "Xor"};
    return kOps.contains(op);
}

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name) {
    for (const auto& attr : node.attribute()) {
        if (attr.name() == name) {
            return &attr;
        }
    }
    return nullptr;
}

std::int64_t int_attribute(const onnx::NodeProto& node, std::string_view name, std::int64_t fallback) {
    const auto* attr = attribute(node, name);
    return attr != nullptr ? attr->i() : fallback;
}

std::vector<std::int64_t> ints_attribute(const onnx::NodeProto& node, std::string_view name) {
    const auto* attr = attribute(node, name);
    return attr != nullptr ? std::vector<std::int64_t>(attr->ints().begin(), attr->ints().end())
                           : std::vector<std::int64_t>{};
}

std::string string_attribute(const onnx::NodeProto& node, std::string_view name, std::string fallback) {
    const auto* attr = attribute(node, name);
    return attr != nullptr ? attr->s() : fallback;
}

void set_ints_attribute(onnx::NodeProto& node, std::string_view name, const std::vector<std::int64_t>& values) {
    for (auto& attr : *node.mutable_attribute()) {
        if (attr.name() == name) {
            attr.clear_ints();
            for (const auto value : values) {
                attr.add_ints(value);
            }
            return;
        }
    }
    auto* attr = node.add_attribute();
    attr->set_name(std::string(name));
    attr->set_type(onnx::AttributeProto::INTS);
    for (const auto value : values) {
        attr->add_ints(value);
    }
}

void remove_attribute(onnx::NodeProto& node, std::string_view name) {
    auto* attrs = node.mutable_attribute();
    for (int i = 0; i < attrs->size(); ++i) {
        if (attrs->Get(i).name() == name) {
            attrs->DeleteSubrange(i, 1);
            return;
        }
    }
}

std::string node_label(const onnx::NodeProto& node) {
    return node.name().empty() ? fmt::format("{} node", node.op_type())
                               : fmt::format("{} node \"{}\"", node.op_type(), node.name());
}

int default_opset(const onnx::ModelProto& model) {
    for (const auto& import : model.opset_import()) {
        if (import.domain().empty() || import.domain() == "ai.onnx") {
            return static_cast<int>(import.version());
        }
    }
    return 0;
}

std::set<std::string> initializer_names(const onnx::GraphProto& graph) {
    std::set<std::string> names;
    for (const auto& init : graph.initializer()) {
        names.insert(init.name());
    }
    return names;
}

// The declared inputs, initialisers left out.
std::vector<int> real_inputs(const onnx::GraphProto& graph) {
    const auto initializers = initializer_names(graph);
    std::vector<int> indices;
    for (int i = 0; i < graph.input_size(); ++i) {
        if (!initializers.contains(graph.input(i).name())) {
            indices.push_back(i);
        }
    }
    return indices;
}

// Sizes per tensor name; -1 for a size the analysis could not settle.
using ShapeMap = std::map<std::string, std::vector<std::int64_t>>;

std::vector<std::int64_t> sizes_of(const onnx::TypeProto& type) {
    std::vector<std::int64_t> sizes;
    if (!type.has_tensor_type() || !type.tensor_type().has_shape()) {
        return sizes;
    }
    for (const auto& dim : type.tensor_type().shape().dim()) {
        sizes.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
    }
    return sizes;
}

bool has_shape(const onnx::TypeProto& type) { return type.has_tensor_type() && type.tensor_type().has_shape(); }

onnx::TensorProto int64_tensor(const std::string& name, const std::vector<std::int64_t>& values, bool scalar = false) {
    onnx::TensorProto tensor;
    tensor.set_name(name);
    tensor.set_data_type(onnx::TensorProto::INT64);
    if (!scalar) {
        tensor.add_dims(static_cast<std::int64_t>(values.size()));
    }
    for (const auto value : values) {
        tensor.add_int64_data(value);
    }
    return tensor;
}

onnx::ValueInfoProto float_value(const std::string& name, const std::vector<std::int64_t>& shape) {
    onnx::ValueInfoProto value;
    value.set_name(name);
    auto* tensor = value.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::FLOAT);
    auto* dims = tensor->mutable_shape();
    for (const auto size : shape) {
        dims->add_dim()->set_dim_value(size);
    }
    return value;
}

struct State {
    std::string input;
    std::string output;
    std::vector<std::int64_t> shape;
};

// The rewrite of one pruned graph to a pulse of one frame along S.
class Rewriter {
public:
    Rewriter(onnx::ModelProto& model, ShapeMap probe_a, ShapeMap probe_b)
        : graph_(*model.mutable_graph()), opset_(default_opset(model)), a_(std::move(probe_a)),
          b_(std::move(probe_b)) {
        for (const auto& init : graph_.initializer()) {
            constants_[init.name()] = &init;
        }
        initializer_names_ = initializer_names(graph_);
        for (const auto& node : graph_.node()) {
            for (const auto& output : node.output()) {
                users_count_[output];
            }
            for (const auto& input : node.input()) {
                ++users_count_[input];
            }
            if (node.op_type() == "Constant" && node.output_size() == 1) {
                if (const auto* value = attribute(node, "value"); value != nullptr && value->has_t()) {
                    constants_[node.output(0)] = &value->t();
                }
            }
        }
        for (const auto& output : graph_.output()) {
            ++users_count_[output.name()];
        }
    }

    Result<std::vector<State>> run(std::int64_t& network_delay, bool& uses_hop) {
        if (opset_ < 11) {
            return std::unexpected(fmt::format("Streaming needs ONNX opset 11 or later; the network has {}", opset_));
        }
        for (const auto index : real_inputs(graph_)) {
            const auto& input = graph_.input(index);
            for (const auto& dim : input.type().tensor_type().shape().dim()) {
                if (dim.dim_param() == kStreamingAxis) {
                    delays_[input.name()] = 0;
                }
            }
        }
        const auto nodes = graph_.node();
        for (const auto& node : nodes) {
            TRY(rewrite(node));
        }
        TRY(align_outputs(network_delay));
        graph_.clear_node();
        std::set<std::string> used;
        for (auto& node : nodes_) {
            used.insert(node.input().begin(), node.input().end());
            *graph_.add_node() = std::move(node);
        }
        // Paddings and initial states the rewrite replaced.
        google::protobuf::RepeatedPtrField<onnx::TensorProto> initializers;
        for (auto& init : *graph_.mutable_initializer()) {
            if (used.contains(init.name())) {
                *initializers.Add() = std::move(init);
            }
        }
        graph_.mutable_initializer()->Swap(&initializers);
        google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> inputs;
        for (auto& input : *graph_.mutable_input()) {
            if (!initializer_names_.contains(input.name()) || used.contains(input.name())) {
                *inputs.Add() = std::move(input);
            }
        }
        graph_.mutable_input()->Swap(&inputs);
        uses_hop = !masks_.empty();
        return std::move(states_);
    }

private:
    bool streams(const std::string& name) const { return delays_.contains(name); }

    std::string fresh(std::string_view what) { return fmt::format("stream_{}_{}", what, counter_++); }

    std::string constant_ints(const std::vector<std::int64_t>& values, bool scalar = false) {
        const auto name = fresh("const");
        *graph_.add_initializer() = int64_tensor(name, values, scalar);
        return name;
    }

    onnx::NodeProto& add_node(std::string op, std::vector<std::string> inputs, std::vector<std::string> outputs) {
        auto& node = nodes_.emplace_back();
        node.set_op_type(std::move(op));
        node.set_name(fresh(node.op_type()));
        for (auto& input : inputs) {
            node.add_input(std::move(input));
        }
        for (auto& output : outputs) {
            node.add_output(std::move(output));
        }
        return node;
    }

    Result<std::vector<std::int64_t>> sizes(const std::string& name, const onnx::NodeProto& node,
                                            const ShapeMap& probe) const {
        const auto found = probe.find(name);
        if (found == probe.end()) {
            return std::unexpected(fmt::format("Could not settle the shape of \"{}\", input of the {}", name,
                                               node_label(node)));
        }
        return found->second;
    }

    // The axis of `name` that runs along S.
    Result<std::size_t> axis_of(const std::string& name, const onnx::NodeProto& node) const {
        auto a = sizes(name, node, a_);
        auto b = sizes(name, node, b_);
        if (!a || !b) {
            return std::unexpected(!a ? a.error() : b.error());
        }
        std::optional<std::size_t> axis;
        bool settled = a->size() == b->size();
        for (std::size_t i = 0; settled && i < a->size(); ++i) {
            if ((*a)[i] < 0 || (*b)[i] < 0) {
                settled = false;
            } else if ((*a)[i] != (*b)[i]) {
                settled = !axis.has_value();
                axis = i;
            }
        }
        if (!settled || !axis) {
            return std::unexpected(fmt::format("Could not settle the axis along S of \"{}\", input of the {}", name,
                                               node_label(node)));
        }
        return *axis;
    }

    // The sizes of `name` in one frame (S = 1) with `length` frames on the
    // axis along S.
    Result<std::vector<std::int64_t>> frame_shape(const std::string& name, const onnx::NodeProto& node,
                                                  std::size_t axis, std::int64_t length) const {
        auto shape = sizes(name, node, a_);
        if (!shape) {
            return shape;
        }
        if (std::ranges::any_of(*shape, [](std::int64_t size) { return size < 0; })) {
            return std::unexpected(fmt::format("Could not settle the shape of \"{}\", input of the {}", name,
                                               node_label(node)));
        }
        (*shape)[axis] = length;
        return shape;
    }

    std::optional<std::vector<std::int64_t>> constant_values(const std::string& name) const {
        const auto found = constants_.find(name);
        if (found == constants_.end()) {
            return std::nullopt;
        }
        try {
            if (found->second->data_type() == onnx::TensorProto::INT64) {
                const auto values = onnx::ParseData<std::int64_t>(found->second);
                return std::vector<std::int64_t>(values.begin(), values.end());
            }
            if (found->second->data_type() == onnx::TensorProto::INT32) {
                const auto values = onnx::ParseData<std::int32_t>(found->second);
                return std::vector<std::int64_t>(values.begin(), values.end());
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }

    bool is_zero_constant(const std::string& name) const {
        const auto found = constants_.find(name);
        if (found == constants_.end() || found->second->data_type() != onnx::TensorProto::FLOAT) {
            return false;
        }
        try {
            const auto values = onnx::ParseData<float>(found->second);
            return std::ranges::all_of(values, [](float value) { return value == 0.0f; });
        } catch (const std::exception&) {
            return false;
        }
    }

    State add_state(std::vector<std::int64_t> shape) {
        State state{fresh("state_in"), fresh("state_out"), std::move(shape)};
        states_.push_back(state);
        return state;
    }

    // 1.0 from the hop at which a tensor of this delay reaches the network's
    // first frame, 0.0 before.
    std::string mask(std::int64_t delay) {
        if (const auto found = masks_.find(delay); found != masks_.end()) {
            return found->second;
        }
        const auto reached = fresh("reached");
        add_node("Greater", {std::string(kHopInput), constant_ints({delay - 1}, true)}, {reached});
        const auto name = fresh("mask");
        auto& cast = add_node("Cast", {reached}, {name});
        auto* to = cast.add_attribute();
        to->set_name("to");
        to->set_type(onnx::AttributeProto::INT);
        to->set_i(onnx::TensorProto::FLOAT);
        masks_[delay] = name;
        return name;
    }

    // The frames before the network's first frame read as zeros, as the
    // padding or the history they stand for.
    std::string masked(const std::string& name) {
        const auto delay = delays_.at(name);
        if (delay <= 0) {
            return name;
        }
        const auto out = fresh("masked");
        add_node("Mul", {name, mask(delay)}, {out});
        return out;
    }

    void slice(const std::string& input, std::size_t axis, std::int64_t start, std::int64_t end,
               const std::string& output) {
        add_node("Slice",
                 {input, constant_ints({start}), constant_ints({end}), constant_ints({static_cast<std::int64_t>(axis)})},
                 {output});
    }

    // The last `length` frames before this one joined with it, and the state
    // that carries them to the next hop; `original` is the tensor of the
    // analysed graph that `input` stands for.
    Result<std::string> window(const std::string& input, const std::string& original, const onnx::NodeProto& node,
                               std::size_t axis, std::int64_t length) {
        auto shape = frame_shape(original, node, axis, length);
        if (!shape) {
            return std::unexpected(shape.error());
        }
        const auto state = add_state(std::move(*shape));
        const auto joined = fresh("window");
        auto& concat = add_node("Concat", {state.input, input}, {joined});
        auto* attr = concat.add_attribute();
        attr->set_name("axis");
        attr->set_type(onnx::AttributeProto::INT);
        attr->set_i(static_cast<std::int64_t>(axis));
        slice(joined, axis, 1, length + 1, state.output);
        return joined;
    }

    // `name` held back by `hops` more hops.
    Result<std::string> delayed(const std::string& name, std::int64_t hops, const onnx::NodeProto& node) {
        const auto key = std::make_pair(name, hops);
        if (const auto found = delayed_.find(key); found != delayed_.end()) {
            return found->second;
        }
        auto axis = axis_of(name, node);
        if (!axis) {
            return std::unexpected(axis.error());
        }
        auto joined = window(name, name, node, *axis, hops);
        if (!joined) {
            return joined;
        }
        const auto out = fresh("delayed");
        slice(*joined, *axis, 0, 1, out);
        delays_[out] = delays_.at(name) + hops;
        delayed_[key] = out;
        return out;
    }

    // Brings the streaming inputs of `node` to one delay; returns it.
    Result<std::int64_t> align(onnx::NodeProto& node) {
        std::int64_t target = std::numeric_limits<std::int64_t>::min();
        for (const auto& input : node.input()) {
            if (streams(input)) {
                target = std::max(target, delays_.at(input));
            }
        }
        for (int i = 0; i < node.input_size(); ++i) {
            const auto input = node.input(i);
            if (streams(input) && delays_.at(input) < target) {
                auto out = delayed(input, target - delays_.at(input), node);
                if (!out) {
                    return std::unexpected(out.error());
                }
                node.set_input(i, *out);
            }
        }
        return target;
    }

    void mark_outputs(const onnx::NodeProto& node, std::int64_t delay) {
        for (const auto& output : node.output()) {
            if (!output.empty()) {
                delays_[output] = delay;
            }
        }
    }

    Result<void> refuse(const onnx::NodeProto& node, std::string_view why) const {
        return std::unexpected(fmt::format("Cannot stream the {} along S: {}", node_label(node), why));
    }

    static std::size_t normalised(std::int64_t axis, std::size_t rank) {
        return static_cast<std::size_t>(axis < 0 ? axis + static_cast<std::int64_t>(rank) : axis);
    }

    Result<void> rewrite(const onnx::NodeProto& original) {
        const bool any_streaming = std::ranges::any_of(original.input(), [&](const auto& i) { return streams(i); });
        if (!any_streaming) {
            nodes_.push_back(original);
            return {};
        }
        const auto& op = original.op_type();
        if (op == "Shape" || op == "Size") {
            nodes_.push_back(original);
            return {};
        }
        if (op == "Conv" || op == "ConvTranspose") {
            return convolution(original);
        }
        if (op == "Pad") {
            return pad(original);
        }
        if (op == "GRU" || op == "LSTM" || op == "RNN") {
            return recurrent(original);
        }
        onnx::NodeProto node = original;
        if (auto checked = check_framewise(node); !checked) {
            return checked;
        }
        auto delay = align(node);
        if (!delay) {
            return std::unexpected(delay.error());
        }
        mark_outputs(node, *delay);
        nodes_.push_back(std::move(node));
        return {};
    }

    // Accepts the operators that work frame by frame on their input's axis
    // along S.
    Result<void> check_framewise(const onnx::NodeProto& node) {
        const auto& op = node.op_type();
        if (is_elementwise(op) || op == "Transpose" || op == "Unsqueeze" || op == "Expand") {
            return {};
        }
        if (op == "Squeeze") {
            return check_squeeze(node);
        }
        const auto& data = node.input(0);
        if (!streams(data)) {
            return refuse(node, "only its first input may run along S");
        }
        for (int i = 1; i < node.input_size(); ++i) {
            if (streams(node.input(i)) && op != "Concat" && op != "MatMul" && op != "Gemm") {
                return refuse(node, fmt::format("its input \"{}\" runs along S", node.input(i)));
            }
        }
        auto axis = axis_of(data, node);
        if (!axis) {
            return std::unexpected(axis.error());
        }
        const auto shape = sizes(data, node, a_);
        const auto rank = shape->size();
        const auto t = *axis;
        if (op == "Reshape" || op == "Flatten") {
            return check_reshape(node, t);
        }
        if (op == "Concat" || op == "Split" || op == "Gather" || op == "ArgMax" || op == "ArgMin" ||
            ((op == "Softmax" || op == "LogSoftmax" || op == "Hardmax") && opset_ >= 13)) {
            const auto default_axis = op == "Concat" || op == "Split" || op == "Gather" || op == "ArgMax" ||
                                              op == "ArgMin"
                                          ? 0
                                          : -1;
            if (op == "Concat") {
                for (const auto& input : node.input()) {
                    if (streams(input)) {
                        auto other = axis_of(input, node);
                        if (!other || *other != t) {
                            return refuse(node, "its inputs run along S on different axes");
                        }
                    }
                }
            }
            if (normalised(int_attribute(node, "axis", default_axis), rank) == t) {
                return refuse(node, "it works across the axis along S");
            }
            return {};
        }
        if (op == "Softmax" || op == "LogSoftmax" || op == "Hardmax" || op == "LayerNormalization") {
            if (t >= normalised(int_attribute(node, "axis", op == "LayerNormalization" ? -1 : 1), rank)) {
                return refuse(node, "it works across the axis along S");
            }
            return {};
        }
        if (op.starts_with("Reduce")) {
            auto axes = ints_attribute(node, "axes");
            if (node.input_size() > 1 && !node.input(1).empty()) {
                const auto values = constant_values(node.input(1));
                if (!values) {
                    return refuse(node, "its axes are not constant");
                }
                axes = *values;
            }
            if (axes.empty() || std::ranges::any_of(axes, [&](auto a) { return normalised(a, rank) == t; })) {
                return refuse(node, "it reduces the axis along S");
            }
            return {};
        }
        if (op == "Slice") {
            if (node.input_size() < 4 || node.input(3).empty()) {
                return refuse(node, "it slices every axis");
            }
            const auto axes = constant_values(node.input(3));
            if (!axes || std::ranges::any_of(*axes, [&](auto a) { return normalised(a, rank) == t; })) {
                return refuse(node, "it slices the axis along S");
            }
            return {};
        }
        if (op == "MatMul") {
            if (t + 1 >= rank) {
                return refuse(node, "it contracts the axis along S");
            }
            if (streams(node.input(1))) {
                auto other = axis_of(node.input(1), node);
                const auto other_rank = sizes(node.input(1), node, a_)->size();
                if (!other || *other + 2 >= other_rank) {
                    return refuse(node, "it contracts the axis along S");
                }
            }
            return {};
        }
        if (op == "Gemm") {
            if (t != 0 || int_attribute(node, "transA", 0) != 0 || streams(node.input(1))) {
                return refuse(node, "it contracts the axis along S");
            }
            return {};
        }
        if (op == "BatchNormalization") {
            if (int_attribute(node, "training_mode", 0) != 0) {
                return refuse(node, "in training mode it normalises with statistics across the axis along S");
            }
            if (t == 1) {
                return refuse(node, "the axis along S is its channel axis");
            }
            return {};
        }
        if (op == "InstanceNormalization") {
            if (t != 0) {
                return refuse(node, "it normalises across the axis along S");
            }
            return {};
        }
        return refuse(node, "the operator is not one the engine streams");
    }

    // Without axes a squeeze takes every axis of size 1, and in a run of one
    // frame the axis along S is one of them.
    Result<void> check_squeeze(const onnx::NodeProto& node) {
        std::optional<std::vector<std::int64_t>> axes;
        if (opset_ >= 13) {
            if (node.input_size() > 1 && !node.input(1).empty()) {
                axes = constant_values(node.input(1));
                if (!axes) {
                    return refuse(node, "its axes are not constant");
                }
            }
        } else if (attribute(node, "axes") != nullptr) {
            axes = ints_attribute(node, "axes");
        }
        if (!axes || axes->empty()) {
            return refuse(node, "it has no axes, so one frame would lose the axis along S");
        }
        auto axis = axis_of(node.input(0), node);
        if (!axis) {
            return std::unexpected(axis.error());
        }
        const auto rank = sizes(node.input(0), node, a_)->size();
        if (std::ranges::any_of(*axes, [&](auto a) { return normalised(a, rank) == *axis; })) {
            return refuse(node, "it squeezes the axis along S");
        }
        return {};
    }

    // A reshape keeps frames apart when the axis along S keeps its size and
    // everything in front of it keeps its size too.
    Result<void> check_reshape(const onnx::NodeProto& node, std::size_t t) {
        for (const auto* probe : {&a_, &b_}) {
            auto in = sizes(node.input(0), node, *probe);
            auto out = sizes(node.output(0), node, *probe);
            if (!in || !out || in->empty() || out->empty()) {
                return refuse(node, "its output shape could not be settled");
            }
            const auto before = [](const std::vector<std::int64_t>& shape, std::size_t axis) {
                return std::accumulate(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(axis),
                                       std::int64_t{1}, std::multiplies<>());
            };
            bool kept = false;
            for (std::size_t axis = 0; axis < out->size() && !kept; ++axis) {
                kept = (*out)[axis] == (*in)[t] && before(*out, axis) == before(*in, t);
            }
            if (!kept || std::ranges::any_of(*out, [](auto size) { return size < 0; })) {
                return refuse(node, "it merges the axis along S with others");
            }
        }
        return {};
    }

    // The axis along S of the node's first input, which alone may run
    // along S.
    Result<std::size_t> data_axis(const onnx::NodeProto& node) const {
        for (int i = 1; i < node.input_size(); ++i) {
            if (streams(node.input(i))) {
                return std::unexpected(fmt::format("Cannot stream the {} along S: its input \"{}\" runs along S",
                                                   node_label(node), node.input(i)));
            }
        }
        return axis_of(node.input(0), node);
    }

    Result<void> convolution(const onnx::NodeProto& original) {
        onnx::NodeProto node = original;
        const auto& data = node.input(0);
        auto axis = data_axis(node);
        if (!axis) {
            return std::unexpected(axis.error());
        }
        const auto t = *axis;
        if (t == 0) {
            mark_outputs(node, delays_.at(data));
            nodes_.push_back(std::move(node));
            return {};
        }
        if (t == 1) {
            return refuse(node, "the axis along S is its channel axis");
        }
        const auto rank = sizes(data, node, a_)->size();
        const auto spatial = rank - 2;
        const auto s = t - 2;
        auto kernel = ints_attribute(node, "kernel_shape");
        if (kernel.empty()) {
            auto weights = sizes(node.input(1), node, a_);
            if (!weights || weights->size() != rank) {
                return refuse(node, "its kernel shape could not be settled");
            }
            kernel.assign(weights->begin() + 2, weights->end());
        }
        auto strides = ints_attribute(node, "strides");
        auto dilations = ints_attribute(node, "dilations");
        auto pads = ints_attribute(node, "pads");
        strides.resize(spatial, 1);
        dilations.resize(spatial, 1);
        pads.resize(2 * spatial, 0);
        const auto auto_pad = string_attribute(node, "auto_pad", "NOTSET");
        if (auto_pad != "NOTSET" && auto_pad != "VALID") {
            return refuse(node, "automatic padding");
        }
        if (strides[s] != 1) {
            return refuse(node, "a stride along S");
        }
        const bool transposed = node.op_type() == "ConvTranspose";
        if (transposed) {
            auto output_padding = ints_attribute(node, "output_padding");
            output_padding.resize(spatial, 0);
            if (attribute(node, "output_shape") != nullptr || output_padding[s] != 0) {
                return refuse(node, "a given output shape or padding");
            }
        }
        const auto context = (kernel.at(s) - 1) * dilations[s];
        const auto front = pads[s];
        pads[s] = 0;
        pads[s + spatial] = 0;
        set_ints_attribute(node, "pads", pads);
        if (auto_pad == "VALID") {
            remove_attribute(node, "auto_pad");
        }
        const auto delay = delays_.at(data);
        std::string input = masked(data);
        if (context > 0) {
            auto joined = window(input, data, original, t, context);
            if (!joined) {
                return std::unexpected(joined.error());
            }
            input = *joined;
        }
        node.set_input(0, input);
        if (transposed) {
            // Of the 2k − 1 frames the window spreads to, frame k − 1 is the
            // one complete with every input frame that reaches it.
            const auto output = node.output(0);
            const auto spread = fresh("spread");
            node.set_output(0, spread);
            nodes_.push_back(std::move(node));
            slice(spread, t, context, context + 1, output);
            delays_[output] = delay + front;
        } else {
            mark_outputs(node, delay + context - front);
            nodes_.push_back(std::move(node));
        }
        return {};
    }

    Result<void> pad(const onnx::NodeProto& original) {
        onnx::NodeProto node = original;
        const auto& data = node.input(0);
        auto axis = data_axis(node);
        if (!axis) {
            return std::unexpected(axis.error());
        }
        const auto t = *axis;
        const auto rank = sizes(data, node, a_)->size();
        std::vector<std::int64_t> pads;
        if (opset_ >= 11) {
            const auto values = node.input_size() > 1 ? constant_values(node.input(1)) : std::nullopt;
            if (!values) {
                return refuse(node, "its padding is not constant");
            }
            pads = *values;
            if (node.input_size() > 3 && !node.input(3).empty()) {
                return refuse(node, "padding of chosen axes");
            }
        } else {
            pads = ints_attribute(node, "pads");
        }
        if (pads.size() != 2 * rank) {
            return refuse(node, "its padding does not match its input");
        }
        const auto delay = delays_.at(data);
        if (pads[t] == 0 && pads[t + rank] == 0) {
            mark_outputs(node, delay);
            nodes_.push_back(std::move(node));
            return {};
        }
        const bool zero_value = opset_ >= 11 ? node.input_size() < 3 || node.input(2).empty() ||
                                                   is_zero_constant(node.input(2))
                                             : !attribute(node, "value") || attribute(node, "value")->f() == 0.0f;
        if (string_attribute(node, "mode", "constant") != "constant" || !zero_value) {
            return refuse(node, "padding along S other than with zeros");
        }
        const auto front = pads[t];
        pads[t] = 0;
        pads[t + rank] = 0;
        const auto input = front > 0 ? masked(data) : data;
        if (std::ranges::all_of(pads, [](auto p) { return p == 0; })) {
            add_node("Identity", {input}, {node.output(0)});
        } else {
            node.set_input(0, input);
            if (opset_ >= 11) {
                node.set_input(1, constant_ints(pads));
            } else {
                set_ints_attribute(node, "pads", pads);
            }
            nodes_.push_back(std::move(node));
        }
        delays_[original.output(0)] = delay - front;
        return {};
    }

    Result<void> recurrent(const onnx::NodeProto& original) {
        onnx::NodeProto node = original;
        const auto& data = node.input(0);
        auto axis = data_axis(node);
        if (!axis) {
            return std::unexpected(axis.error());
        }
        const auto layout = int_attribute(node, "layout", 0);
        if (*axis != static_cast<std::size_t>(layout == 0 ? 0 : 1)) {
            return refuse(node, "S is not its sequence axis");
        }
        if (string_attribute(node, "direction", "forward") != "forward") {
            return refuse(node, "it does not run forward only");
        }
        if (node.input_size() > 4 && !node.input(4).empty()) {
            return refuse(node, "it has sequence lengths");
        }
        const auto input_shape = sizes(data, node, a_);
        const auto hidden = int_attribute(node, "hidden_size", 0);
        const auto batch = (*input_shape)[layout == 0 ? 1 : 0];
        if (hidden <= 0 || batch < 0) {
            return refuse(node, "its hidden or batch size could not be settled");
        }
        const std::vector<std::int64_t> state_shape =
            layout == 0 ? std::vector<std::int64_t>{1, batch, hidden} : std::vector<std::int64_t>{batch, 1, hidden};
        const int carried = node.op_type() == "LSTM" ? 2 : 1;
        while (node.input_size() < 5 + carried) {
            node.add_input("");
        }
        while (node.output_size() < 1 + carried) {
            node.add_output("");
        }
        const auto delay = delays_.at(data);
        std::vector<std::pair<std::string, std::string>> finish;
        for (int j = 0; j < carried; ++j) {
            const auto& initial = node.input(5 + j);
            if (!initial.empty() && !is_zero_constant(initial)) {
                return refuse(node, "its initial state is not zeros");
            }
            const auto& last = node.output(1 + j);
            if (!last.empty() && users_count_[last] > 0) {
                return refuse(node, "its final state is used");
            }
            const auto state = add_state(state_shape);
            node.set_input(5 + j, state.input);
            if (delay > 0) {
                // The state stays zero until the first frame of the sequence.
                const auto raw = fresh("raw_state");
                node.set_output(1 + j, raw);
                finish.emplace_back(raw, state.output);
            } else {
                node.set_output(1 + j, state.output);
            }
        }
        delays_[node.output(0)] = delay;
        nodes_.push_back(std::move(node));
        for (const auto& [raw, out] : finish) {
            add_node("Mul", {raw, mask(delay)}, {out});
        }
        return {};
    }

    // All outputs along S leave with the largest delay among them.
    Result<void> align_outputs(std::int64_t& network_delay) {
        network_delay = 0;
        bool any = false;
        for (const auto& output : graph_.output()) {
            if (streams(output.name())) {
                network_delay = any ? std::max(network_delay, delays_.at(output.name())) : delays_.at(output.name());
                any = true;
            }
        }
        for (const auto& output : graph_.output()) {
            const auto& name = output.name();
            if (!streams(name) || delays_.at(name) == network_delay) {
                continue;
            }
            const auto early = fresh("early");
            for (auto& node : nodes_) {
                for (int i = 0; i < node.input_size(); ++i) {
                    if (node.input(i) == name) {
                        node.set_input(i, early);
                    }
                }
                for (int i = 0; i < node.output_size(); ++i) {
                    if (node.output(i) == name) {
                        node.set_output(i, early);
                    }
                }
            }
            delays_[early] = delays_.at(name);
            a_[early] = a_[name];
            b_[early] = b_[name];
            onnx::NodeProto output_node;
            output_node.set_op_type("Identity");
            output_node.set_name(name);
            auto late = delayed(early, network_delay - delays_.at(early), output_node);
            if (!late) {
                return std::unexpected(late.error());
            }
            add_node("Identity", {*late}, {name});
        }
        return {};
    }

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

// Keeps only the nodes the outputs need.
void prune(onnx::GraphProto& graph) {
    std::set<std::string> needed;
    for (const auto& output : graph.output()) {
        needed.insert(output.name());
    }
    std::vector<bool> keep(static_cast<std::size_t>(graph.node_size()), false);
    for (int i = graph.node_size() - 1; i >= 0; --i) {
        const auto& node = graph.node(i);
        if (std::ranges::any_of(node.output(), [&](const auto& o) { return needed.contains(o); })) {
            keep[static_cast<std::size_t>(i)] = true;
            needed.insert(node.input().begin(), node.input().end());
        }
    }
    google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
    for (int i = 0; i < graph.node_size(); ++i) {
        if (keep[static_cast<std::size_t>(i)]) {
            *kept.Add() = graph.node(i);
        }
    }
    graph.mutable_node()->Swap(&kept);
}

// The shapes with S at `size`.
Result<ShapeMap> probe_shapes(const onnx::ModelProto& model, std::int64_t size) {
    onnx::ModelProto probe = model;
    auto& graph = *probe.mutable_graph();
    for (auto& input : *graph.mutable_input()) {
        if (!has_shape(input.type())) {
            continue;
        }
        for (auto& dim : *input.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim()) {
            if (dim.dim_param() == kStreamingAxis) {
                dim.set_dim_value(size);
            }
        }
    }
    try {
        onnx::shape_inference::InferShapes(probe, onnx::OpSchemaRegistry::Instance(),
                                           onnx::ShapeInferenceOptions(false, 0, true));
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("Shape analysis failed: {}", error.what()));
    }
    ShapeMap shapes;
    for (const auto& init : graph.initializer()) {
        shapes[init.name()] = std::vector<std::int64_t>(init.dims().begin(), init.dims().end());
    }
    for (const auto* values : {&graph.input(), &graph.value_info(), &graph.output()}) {
        for (const auto& value : *values) {
            if (has_shape(value.type())) {
                shapes[value.name()] = sizes_of(value.type());
            }
        }
    }
    return shapes;
}

Result<ort::Session> open_session(const std::string& bytes) {
    auto runtime = ort::runtime();
    if (!runtime) {
        return std::unexpected(runtime.error());
    }
    const OrtApi& api = *runtime->api;
    OrtSessionOptions* raw_options = nullptr;
    TRY(ort::check(api.CreateSessionOptions(&raw_options)));
    const ort::SessionOptions options(raw_options);
    for (auto* status : {api.SetIntraOpNumThreads(options.get(), 1), api.SetInterOpNumThreads(options.get(), 1),
                         api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)}) {
        TRY(ort::check(status));
    }
    OrtSession* raw_session = nullptr;
    if (auto done = ort::check(
            api.CreateSessionFromArray(runtime->env, bytes.data(), bytes.size(), options.get(), &raw_session));
        !done) {
        return std::unexpected(done.error());
    }
    return ort::Session(raw_session);
}

Result<ort::MemoryInfo> cpu_memory() {
    OrtMemoryInfo* raw = nullptr;
    TRY(ort::check(ort::api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw)));
    return ort::MemoryInfo(raw);
}

Result<ort::Value> wrap(const OrtMemoryInfo* memory, std::span<const std::int64_t> shape, std::span<const float> data,
                        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                        std::size_t element_size = sizeof(float)) {
    OrtValue* value = nullptr;
    // ONNX Runtime only reads input tensors; its API takes them as writable.
    auto done = ort::check(ort::api().CreateTensorWithDataAsOrtValue(
        memory, const_cast<float*>(data.data()), data.size() * element_size, shape.data(), shape.size(), type, &value));
    if (!done) {
        return std::unexpected(done.error());
    }
    return ort::Value(value);
}

Result<Tensor> read(OrtValue* value, std::string_view name) {
    const OrtApi& api = ort::api();
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    TRY(ort::check(api.GetTensorTypeAndShape(value, &raw_info)));
    const ort::TensorInfo info(raw_info);
    ONNXTensorElementDataType type{};
    std::size_t rank = 0;
    std::size_t count = 0;
    for (auto* status : {api.GetTensorElementType(info.get(), &type), api.GetDimensionsCount(info.get(), &rank),
                         api.GetTensorShapeElementCount(info.get(), &count)}) {
        TRY(ort::check(status));
    }
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return std::unexpected(fmt::format("Output \"{}\" is not a tensor of 32-bit floats", name));
    }
    Tensor tensor;
    tensor.shape.resize(rank);
    void* data = nullptr;
    for (auto* status :
         {api.GetDimensions(info.get(), tensor.shape.data(), rank), api.GetTensorMutableData(value, &data)}) {
        TRY(ort::check(status));
    }
    const auto* floats = static_cast<const float*>(data);
    tensor.data.assign(floats, floats + count);
    return tensor;
}

// One run of a session; the outputs in order.
Result<std::vector<Tensor>> run_session(OrtSession* session, const std::vector<const char*>& input_names,
                                        const std::vector<ort::Value>& inputs,
                                        const std::vector<const char*>& output_names) {
    std::vector<const OrtValue*> values;
    for (const auto& input : inputs) {
        values.push_back(input.get());
    }
    std::vector<OrtValue*> raw(output_names.size(), nullptr);
    auto ran = ort::check(ort::api().Run(session, nullptr, input_names.data(), values.data(), values.size(),
                                         output_names.data(), output_names.size(), raw.data()));
    std::vector<ort::Value> outputs;
    for (auto* value : raw) {
        outputs.emplace_back(value);
    }
    if (!ran) {
        return std::unexpected(ran.error());
    }
    std::vector<Tensor> tensors;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto tensor = read(outputs[i].get(), output_names[i]);
        if (!tensor) {
            return std::unexpected(tensor.error());
        }
        tensors.push_back(std::move(*tensor));
    }
    return tensors;
}

std::vector<const char*> c_names(const std::vector<std::string>& names) {
    std::vector<const char*> pointers;
    for (const auto& name : names) {
        pointers.push_back(name.c_str());
    }
    return pointers;
}

}  // namespace

std::string render(const Fact& fact) {
    std::vector<std::string> dims;
    for (const auto& dim : fact) {
        dims.push_back(dim.streaming ? std::string(kStreamingAxis) : std::to_string(dim.size));
    }
    return fmt::format("{}", fmt::join(dims, ","));
}

Tensor Tensor::zeros(std::vector<std::int64_t> shape) {
    const auto count = std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
    return Tensor{std::move(shape), std::vector<float>(static_cast<std::size_t>(count), 0.0f)};
}

struct Graph::Impl {
    onnx::ModelProto model;
};

Graph::Graph(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Graph::Graph(Graph&&) noexcept = default;
Graph& Graph::operator=(Graph&&) noexcept = default;
Graph::~Graph() = default;

std::expected<Graph, std::string> Graph::parse(std::span<const std::uint8_t> bytes) {
    auto impl = std::make_unique<Impl>();
    if (bytes.empty()) {
        return std::unexpected("The ONNX model is empty");
    }
    if (!impl->model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return std::unexpected("Could not parse the ONNX model");
    }
    try {
        onnx::checker::check_model(impl->model);
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("Invalid ONNX model: {}", error.what()));
    }
    return Graph(std::move(impl));
}

std::expected<void, std::string> Graph::set_input_fact(std::size_t index, const Fact& fact) {
    auto& graph = *impl_->model.mutable_graph();
    const auto inputs = real_inputs(graph);
    if (index >= inputs.size()) {
        return std::unexpected(fmt::format("The network has no input number {}", index));
    }
    auto& input = *graph.mutable_input(inputs[index]);
    auto& tensor = *input.mutable_type()->mutable_tensor_type();
    if (tensor.elem_type() != onnx::TensorProto::FLOAT && tensor.elem_type() != onnx::TensorProto::UNDEFINED) {
        return std::unexpected(fmt::format("Input \"{}\" is not a tensor of 32-bit floats", input.name()));
    }
    if (tensor.has_shape()) {
        const auto& dims = tensor.shape().dim();
        bool fits = dims.size() == static_cast<int>(fact.size());
        for (int i = 0; fits && i < dims.size(); ++i) {
            const auto& dim = fact[static_cast<std::size_t>(i)];
            fits = !dims[i].has_dim_value() || (!dim.streaming && dims[i].dim_value() == dim.size);
        }
        if (!fits) {
            std::vector<std::string> declared;
            for (const auto& dim : dims) {
                declared.push_back(dim.has_dim_value() ? std::to_string(dim.dim_value()) : dim.dim_param());
            }
            return std::unexpected(fmt::format("Input \"{}\" of shape {} cannot take the shape {}", input.name(),
                                               fmt::join(declared, ","), render(fact)));
        }
    }
    tensor.set_elem_type(onnx::TensorProto::FLOAT);
    auto& shape = *tensor.mutable_shape();
    shape.clear_dim();
    for (const auto& dim : fact) {
        auto& added = *shape.add_dim();
        if (dim.streaming) {
            added.set_dim_param(std::string(kStreamingAxis));
        } else {
            added.set_dim_value(dim.size);
        }
    }
    return {};
}

std::expected<void, std::string> Graph::select_inputs(const std::vector<std::string>& names) {
    auto& graph = *impl_->model.mutable_graph();
    const auto inputs = real_inputs(graph);
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> selected;
    for (const auto& name : names) {
        const auto found = std::ranges::find_if(inputs, [&](int i) { return graph.input(i).name() == name; });
        if (found == inputs.end()) {
            return std::unexpected(fmt::format("The network has no input named \"{}\"", name));
        }
        *selected.Add() = graph.input(*found);
    }
    for (const auto index : inputs) {
        if (std::ranges::find(names, graph.input(index).name()) == names.end()) {
            return std::unexpected(fmt::format("The network's input \"{}\" is not fed", graph.input(index).name()));
        }
    }
    const auto initializers = initializer_names(graph);
    for (const auto& input : graph.input()) {
        if (initializers.contains(input.name())) {
            *selected.Add() = input;
        }
    }
    graph.mutable_input()->Swap(&selected);
    return {};
}

std::expected<void, std::string> Graph::select_outputs(const std::vector<std::string>& names) {
    auto& graph = *impl_->model.mutable_graph();
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> selected;
    for (const auto& name : names) {
        const auto declared =
            std::ranges::find_if(graph.output(), [&](const auto& output) { return output.name() == name; });
        const bool produced = std::ranges::any_of(graph.node(), [&](const auto& node) {
            return std::ranges::find(node.output(), name) != node.output().end();
        });
        if (declared == graph.output().end() && !produced) {
            return std::unexpected(fmt::format("The network has no output or node named \"{}\"", name));
        }
        auto& value = *selected.Add();
        value.set_name(name);
        value.mutable_type()->mutable_tensor_type()->set_elem_type(
            declared != graph.output().end() ? declared->type().tensor_type().elem_type() : onnx::TensorProto::FLOAT);
    }
    graph.mutable_output()->Swap(&selected);
    return {};
}

std::expected<std::string, std::string> Graph::output_name(std::size_t index) const {
    const auto& graph = impl_->model.graph();
    if (index >= static_cast<std::size_t>(graph.output_size())) {
        return std::unexpected(fmt::format("The network has no output number {}", index));
    }
    return graph.output(static_cast<int>(index)).name();
}

std::expected<void, std::string> Graph::add_reduction(Reduction reduction, const std::string& source,
                                                      const std::string& name) {
    auto& model = impl_->model;
    const int opset = default_opset(model);
    auto& node = *model.mutable_graph()->add_node();
    node.set_op_type(reduction == Reduction::Max ? "ReduceMax" : "ReduceSum");
    node.set_name(name);
    node.add_input(source);
    node.add_output(name);
    auto* keep = node.add_attribute();
    keep->set_name("keepdims");
    keep->set_type(onnx::AttributeProto::INT);
    keep->set_i(1);
    // The axes became an input of ReduceSum with opset 13 and of ReduceMax
    // with opset 18.
    if (opset >= (reduction == Reduction::Max ? 18 : 13)) {
        const auto axes = name + "_axes";
        *model.mutable_graph()->add_initializer() = int64_tensor(axes, {0});
        node.add_input(axes);
    } else {
        set_ints_attribute(node, "axes", {0});
    }
    return {};
}

void Graph::add_constant(const std::string& name, const Tensor& value) {
    auto& tensor = *impl_->model.mutable_graph()->add_initializer();
    tensor.set_name(name);
    tensor.set_data_type(onnx::TensorProto::FLOAT);
    for (const auto size : value.shape) {
        tensor.add_dims(size);
    }
    for (const auto v : value.data) {
        tensor.add_float_data(v);
    }
}

void Graph::add_product(const std::string& left, const std::string& right, const std::string& name) {
    auto& node = *impl_->model.mutable_graph()->add_node();
    node.set_op_type("Mul");
    node.set_name(name);
    node.add_input(left);
    node.add_input(right);
    node.add_output(name);
}

struct Plan::Impl {
    ort::Session session;
    ort::MemoryInfo memory;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<State> states;
    bool uses_hop = false;
    std::int64_t delay = 0;
    std::vector<std::string> run_inputs;
    std::vector<std::string> run_outputs;
};

Plan::Plan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Plan::~Plan() = default;
const std::vector<std::string>& Plan::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Plan::output_names() const { return impl_->outputs; }
std::int64_t Plan::delay() const { return impl_->delay; }

std::expected<std::shared_ptr<const Plan>, std::string> Graph::into_streaming(const LookAhead& look_ahead) && {
    auto& model = impl_->model;
    auto& graph = *model.mutable_graph();
    std::vector<std::string> inputs;
    for (const auto index : real_inputs(graph)) {
        const auto& input = graph.input(index);
        if (!has_shape(input.type()) || std::ranges::any_of(input.type().tensor_type().shape().dim(), [](const auto& d) {
                return !d.has_dim_value() && d.dim_param() != kStreamingAxis;
            })) {
            return std::unexpected(fmt::format("The shape of input \"{}\" is not fixed", input.name()));
        }
        inputs.push_back(input.name());
    }
    std::vector<std::string> outputs;
    for (auto& output : *graph.mutable_output()) {
        outputs.push_back(output.name());
        output.mutable_type()->mutable_tensor_type()->clear_shape();
    }
    graph.clear_value_info();
    prune(graph);

    auto probe_a = probe_shapes(model, kProbeA);
    if (!probe_a) {
        return std::unexpected(probe_a.error());
    }
    auto probe_b = probe_shapes(model, kProbeB);
    if (!probe_b) {
        return std::unexpected(probe_b.error());
    }
    auto impl = std::make_unique<Plan::Impl>();
    Rewriter rewriter(model, std::move(*probe_a), std::move(*probe_b));
    auto states = rewriter.run(impl->delay, impl->uses_hop);
    if (!states) {
        return std::unexpected(states.error());
    }
    if (impl->delay > look_ahead.frames) {
        return std::unexpected(fmt::format("{} looks {} frames ahead, more than {} = {}", look_ahead.network,
                                           impl->delay, look_ahead.limit, look_ahead.frames));
    }
    impl->states = std::move(*states);

    for (auto& input : *graph.mutable_input()) {
        if (!has_shape(input.type())) {
            continue;
        }
        for (auto& dim : *input.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim()) {
            if (dim.dim_param() == kStreamingAxis) {
                dim.set_dim_value(1);
            }
        }
    }
    for (const auto& state : impl->states) {
        *graph.add_input() = float_value(state.input, state.shape);
        *graph.add_output() = float_value(state.output, state.shape);
    }
    if (impl->uses_hop) {
        auto& hop = *graph.add_input();
        hop.set_name(std::string(kHopInput));
        hop.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
        hop.mutable_type()->mutable_tensor_type()->mutable_shape();
    }

    auto session = open_session(model.SerializeAsString());
    if (!session) {
        return std::unexpected(session.error());
    }
    auto memory = cpu_memory();
    if (!memory) {
        return std::unexpected(memory.error());
    }
    impl->session = std::move(*session);
    impl->memory = std::move(*memory);
    impl->inputs = inputs;
    impl->outputs = outputs;
    impl->run_inputs = inputs;
    impl->run_outputs = outputs;
    for (const auto& state : impl->states) {
        impl->run_inputs.push_back(state.input);
        impl->run_outputs.push_back(state.output);
    }
    if (impl->uses_hop) {
        impl->run_inputs.emplace_back(kHopInput);
    }
    return std::make_shared<const Plan>(std::move(impl));
}

RunState::RunState(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)) {
    for (const auto& state : plan_->impl().states) {
        states_.push_back(Tensor::zeros(state.shape));
    }
}

std::expected<std::vector<Tensor>, std::string> RunState::run(std::span<const TensorRef> inputs) {
    const auto& impl = plan_->impl();
    if (inputs.size() != impl.inputs.size()) {
        return std::unexpected(fmt::format("The network takes {} inputs, not {}", impl.inputs.size(), inputs.size()));
    }
    std::vector<ort::Value> values;
    for (const auto& input : inputs) {
        auto value = wrap(impl.memory.get(), input.shape, input.data);
        if (!value) {
            return std::unexpected(value.error());
        }
        values.push_back(std::move(*value));
    }
    for (const auto& state : states_) {
        auto value = wrap(impl.memory.get(), state.shape, state.data);
        if (!value) {
            return std::unexpected(value.error());
        }
        values.push_back(std::move(*value));
    }
    if (impl.uses_hop) {
        const std::span<const float> hop(reinterpret_cast<const float*>(&hop_), 1);
        auto value = wrap(impl.memory.get(), {}, hop, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, sizeof(hop_));
        if (!value) {
            return std::unexpected(value.error());
        }
        values.push_back(std::move(*value));
    }
    auto outputs = run_session(impl.session.get(), c_names(impl.run_inputs), values, c_names(impl.run_outputs));
    if (!outputs) {
        return std::unexpected(outputs.error());
    }
    for (std::size_t i = 0; i < states_.size(); ++i) {
        states_[i].data = std::move((*outputs)[impl.outputs.size() + i].data);
    }
    outputs->resize(impl.outputs.size());
    ++hop_;
    return outputs;
}

std::expected<std::vector<Tensor>, std::string> run_whole(std::span<const std::uint8_t> bytes,
                                                          const std::vector<std::string>& input_names,
                                                          std::span<const TensorRef> inputs,
                                                          const std::vector<std::string>& output_names) {
    auto session = open_session(std::string(bytes.begin(), bytes.end()));
    if (!session) {
        return std::unexpected(session.error());
    }
    auto memory = cpu_memory();
    if (!memory) {
        return std::unexpected(memory.error());
    }
    std::vector<ort::Value> values;
    for (const auto& input : inputs) {
        auto value = wrap(memory->get(), input.shape, input.data);
        if (!value) {
            return std::unexpected(value.error());
        }
        values.push_back(std::move(*value));
    }
    return run_session(session->get(), c_names(input_names), values, c_names(output_names));
}

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming
