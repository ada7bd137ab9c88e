/*
 * Turns an ONNX graph that runs over a whole sequence along S into one that runs on a single frame
 * per hop. run walks the nodes in order, and rewrite either copies a node or replaces it,
 * appending to nodes_, which in the end takes the place of the graph's own list. delays_ drives
 * this: a tensor in that map streams, and with delay d it carries frame h - d at hop h. Inputs
 * that meet at different delays are held back through state tensors, collected in states_, until
 * they agree.
 */
#include "rewriter.hpp"

#include <onnx/defs/tensor_proto_util.h>

#include <algorithm>

#include "quorel_sys/try.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming::detail {

Rewriter::Rewriter(onnx::ModelProto& model, ShapeMap probe_a, ShapeMap probe_b)
    : graph_(*model.mutable_graph()), opset_(default_opset(model)), a_(std::move(probe_a)),
      b_(std::move(probe_b)) {
    for (const auto& init : graph_.initializer()) {
        // Keeps pointers into the graph, not copies. They stay valid while constant_ints appends
        // initialisers, because a repeated message field holds its elements by pointer.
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
        // A graph output counts as a use, so recurrent refuses a layer whose final state leaves
        // the network.
        ++users_count_[output.name()];
    }
}

Result<std::vector<State>> Rewriter::run(std::int64_t& network_delay, bool& uses_hop) {
    if (opset_ < 11) {
        return std::unexpected(fmt::format("Streaming needs ONNX opset 11 or later; the network has {}", opset_));
    }
    for (const auto index : real_inputs(graph_)) {
        const auto& input = graph_.input(index);
        for (const auto& dim : input.type().tensor_type().shape().dim()) {
            if (dim.dim_param() == kStreamingAxis) {
                // At hop h a network input carries frame h itself. Inputs without an S axis get no
                // entry and count as not streaming.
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
        // Real inputs stay even when no node reads them; an input goes only if it doubles as a
        // dropped initialiser. The names come from the constructor's copy because the graph's
        // initialisers have already been thinned out.
        if (!initializer_names_.contains(input.name()) || used.contains(input.name())) {
            *inputs.Add() = std::move(input);
        }
    }
    graph_.mutable_input()->Swap(&inputs);
    // Only masks read the hop counter. Neither it nor the states are declared as graph inputs or
    // outputs here: the caller learns of them from this flag and the returned list.
    uses_hop = !masks_.empty();
    return std::move(states_);
}

std::string Rewriter::constant_ints(const std::vector<std::int64_t>& values, bool scalar) {
    const auto name = fresh("const");
    *graph_.add_initializer() = int64_tensor(name, values, scalar);
    return name;
}

// Nodes must be added in the order they are to run, because ONNX wants inputs produced earlier in
// the list. The returned reference points into nodes_ and is good only until the next node is
// added.
onnx::NodeProto& Rewriter::add_node(std::string op, std::vector<std::string> inputs, std::vector<std::string> outputs) {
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

// Fails only when the name is absent. A found shape may still hold -1, so callers that need real
// sizes check for it.
Result<std::vector<std::int64_t>> Rewriter::sizes(const std::string& name, const onnx::NodeProto& node,
                                        const ShapeMap& probe) const {
    const auto found = probe.find(name);
    if (found == probe.end()) {
        return std::unexpected(fmt::format("Could not settle the shape of \"{}\", input of the {}", name,
                                           node_label(node)));
    }
    return found->second;
}

// Compares the shapes from the two probes and takes the one axis whose size differs: [1, 64, 5,
// 32] against [1, 64, 9, 32] gives axis 2. No difference, more than one, a differing rank or a
// size of -1 is an error.
Result<std::size_t> Rewriter::axis_of(const std::string& name, const onnx::NodeProto& node) const {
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

Result<std::vector<std::int64_t>> Rewriter::frame_shape(const std::string& name, const onnx::NodeProto& node,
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

// Returns nothing when the values cannot be known: the name is not a constant, has another element
// type, or its data does not parse.
std::optional<std::vector<std::int64_t>> Rewriter::constant_values(const std::string& name) const {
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

bool Rewriter::is_zero_constant(const std::string& name) const {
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

State Rewriter::add_state(std::vector<std::int64_t> shape) {
    State state{fresh("state_in"), fresh("state_out"), std::move(shape)};
    states_.push_back(state);
    return state;
}

// For delay 2 the comparison is hop > 1, so hops 0 and 1 give 0.0 and hop 2 gives 1.0. One mask
// per delay is built and shared; its nodes stand at the first use, ahead of later ones.
std::string Rewriter::mask(std::int64_t delay) {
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

// The tensor must stream, or the lookup throws. With a delay of 0 or less, hop 0 already carries a
// frame of the network, so there is nothing to blank.
std::string Rewriter::masked(const std::string& name) {
    const auto delay = delays_.at(name);
    if (delay <= 0) {
        return name;
    }
    const auto out = fresh("masked");
    add_node("Mul", {name, mask(delay)}, {out});
    return out;
}

void Rewriter::slice(const std::string& input, std::size_t axis, std::int64_t start, std::int64_t end,
           const std::string& output) {
    add_node("Slice",
             {input, constant_ints({start}), constant_ints({end}), constant_ints({static_cast<std::int64_t>(axis)})},
             {output});
}

// With length 2, a state holding frames 3 and 4 and the new frame 5 join to 3, 4, 5; the slice
// from 1 to 3 leaves 4, 5 as the next state. The shape is looked up under `original` because a
// masked input has a fresh name unknown to the probes.
Result<std::string> Rewriter::window(const std::string& input, const std::string& original, const onnx::NodeProto& node,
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

// Holding back by 2 hops joins frames 3, 4 and 5 and takes the oldest, 3. The result is cached by
// name and hops, so several readers share one state.
Result<std::string> Rewriter::delayed(const std::string& name, std::int64_t hops, const onnx::NodeProto& node) {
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

// A tensor can be held back but not brought forward, so the largest delay is the target: inputs at
// 0 and 2 both leave at 2. At least one input must stream, which rewrite ensures.
Result<std::int64_t> Rewriter::align(onnx::NodeProto& node) {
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

void Rewriter::mark_outputs(const onnx::NodeProto& node, std::int64_t delay) {
    for (const auto& output : node.output()) {
        if (!output.empty()) {
            delays_[output] = delay;
        }
    }
}

Result<void> Rewriter::refuse(const onnx::NodeProto& node, std::string_view why) const {
    return std::unexpected(fmt::format("Cannot stream the {} along S: {}", node_label(node), why));
}

std::size_t Rewriter::normalised(std::int64_t axis, std::size_t rank) {
    return static_cast<std::size_t>(axis < 0 ? axis + static_cast<std::int64_t>(rank) : axis);
}

Result<void> Rewriter::rewrite(const onnx::NodeProto& original) {
    const bool any_streaming = std::ranges::any_of(original.input(), [&](const auto& i) { return streams(i); });
    if (!any_streaming) {
        nodes_.push_back(original);
        return {};
    }
    const auto& op = original.op_type();
    // The result is a size, not frames, so the outputs get no delay and later nodes treat them as
    // not streaming.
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
    // The check has to precede align: it looks up axes by the analysed names, and the names that
    // align puts in are in neither probe.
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

Result<void> Rewriter::align_outputs(std::int64_t& network_delay) {
    network_delay = 0;
    bool any = false;
    for (const auto& output : graph_.output()) {
        if (streams(output.name())) {
            // The first streaming output sets the value outright, because delays may be negative
            // and a maximum with the initial 0 would hide that.
            network_delay = any ? std::max(network_delay, delays_.at(output.name())) : delays_.at(output.name());
            any = true;
        }
    }
    for (const auto& output : graph_.output()) {
        const auto& name = output.name();
        if (!streams(name) || delays_.at(name) == network_delay) {
            continue;
        }
        // The output's name must survive, so its producer and readers move to a fresh name, and a
        // final Identity writes the held-back frames under the old one. The readers were aligned
        // to the early timing and must keep it.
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
        // delayed looks up the axis and shape by name, so the new name needs the old one's probe
        // entries.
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

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming::detail
