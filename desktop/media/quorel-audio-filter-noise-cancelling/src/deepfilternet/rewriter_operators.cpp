// The rewrite's checks of the operators that work frame by frame, and its
// rewrites of the operators that reach across frames: convolutions, paddings
// and recurrent layers.

#include <algorithm>
#include <numeric>

#include "quorel_sys/try.hpp"
#include "rewriter.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming::detail {

// Only judges the node; rewrite aligns it afterwards. The operators accepted at once keep frames
// apart wherever S lies, and later nodes find its new place through axis_of.
Result<void> Rewriter::check_framewise(const onnx::NodeProto& node) {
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
    // Cannot fail here: axis_of has just found the name in a_.
    const auto shape = sizes(data, node, a_);
    const auto rank = shape->size();
    const auto t = *axis;
    if (op == "Reshape" || op == "Flatten") {
        return check_reshape(node, t);
    }
    if (op == "MatMul" || op == "Gemm") {
        return check_product(node, t, rank);
    }
    if (op == "BatchNormalization" || op == "InstanceNormalization") {
        return check_normalisation(node, t);
    }
    return check_axes(node, t, rank);
}

Result<void> Rewriter::check_axes(const onnx::NodeProto& node, std::size_t t, std::size_t rank) {
    const auto& op = node.op_type();
    // These operators work along a single axis, so any axis but S will do. Softmax and its kin
    // belong here only from opset 13; before that they flattened all axes from the named one
    // onward.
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
        // These work over all axes from the named one to the last, so S must lie in front of it.
        // At rank 4 with axis 3, S on axis 2 passes, while the old Softmax default of 1 refuses
        // it.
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
        // Without axes a reduction takes all of them by default, S included.
        if (axes.empty() || std::ranges::any_of(axes, [&](auto a) { return normalised(a, rank) == t; })) {
            return refuse(node, "it reduces the axis along S");
        }
        return {};
    }
    if (op == "Slice") {
        // Without axes the bounds apply to the leading axes in order, so S could be among those
        // cut.
        if (node.input_size() < 4 || node.input(3).empty()) {
            return refuse(node, "it slices every axis");
        }
        const auto axes = constant_values(node.input(3));
        if (!axes || std::ranges::any_of(*axes, [&](auto a) { return normalised(a, rank) == t; })) {
            return refuse(node, "it slices the axis along S");
        }
        return {};
    }
    return refuse(node, "the operator is not one the engine streams");
}

Result<void> Rewriter::check_product(const onnx::NodeProto& node, std::size_t t, std::size_t rank) {
    const auto& op = node.op_type();
    if (op == "MatMul") {
        // The product sums over the last axis of the first input, so S must lie before it. In [1,
        // S, 64] it is axis 1 of rank 3 and passes, as 1 + 1 < 3.
        if (t + 1 >= rank) {
            return refuse(node, "it contracts the axis along S");
        }
        if (streams(node.input(1))) {
            auto other = axis_of(node.input(1), node);
            const auto other_rank = sizes(node.input(1), node, a_)->size();
            // In the second input the next to last axis is summed and the last becomes the
            // result's columns, so S is accepted only in front of both: axis 0 or 1 at rank 4.
            if (!other || *other + 2 >= other_rank) {
                return refuse(node, "it contracts the axis along S");
            }
        }
        return {};
    }
    // Gemm
    if (t != 0 || int_attribute(node, "transA", 0) != 0 || streams(node.input(1))) {
        // With S on axis 0 and no transpose, each row of the first input is one frame and yields
        // one output row. transA would sum over the frames instead.
        return refuse(node, "it contracts the axis along S");
    }
    return {};
}

Result<void> Rewriter::check_normalisation(const onnx::NodeProto& node, std::size_t t) {
    const auto& op = node.op_type();
    if (op == "BatchNormalization") {
        // Outside training the statistics are inputs of the node, so a frame is scaled without
        // regard to the others.
        if (int_attribute(node, "training_mode", 0) != 0) {
            return refuse(node, "in training mode it normalises with statistics across the axis along S");
        }
        if (t == 1) {
            return refuse(node, "the axis along S is its channel axis");
        }
        return {};
    }
    // InstanceNormalization
    if (t != 0) {
        // Mean and variance are taken per batch entry and channel over the remaining axes, so
        // frames stay apart only as the batch.
        return refuse(node, "it normalises across the axis along S");
    }
    return {};
}

Result<void> Rewriter::check_squeeze(const onnx::NodeProto& node) {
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

// Looks in both probes for an output axis with the size of S and the same product of sizes before
// it. With S = 5, [1, 5, 4, 8] to [1, 5, 32] passes: axis 1 has size 5 and a product of 1 before
// it. To [1, 160] no axis fits. The second probe weeds out a fixed size that merely equals S in
// the first.
Result<void> Rewriter::check_reshape(const onnx::NodeProto& node, std::size_t t) {
    for (const auto* probe : {&a_, &b_}) {
        auto in = sizes(node.input(0), node, *probe);
        auto out = sizes(node.output(0), node, *probe);
        if (!in || !out || in->empty() || out->empty()) {
            return refuse(node, "its output shape could not be settled");
        }
        const auto before = [](const std::vector<std::int64_t>& shape, std::size_t axis) {
            // For axis 0 the product is empty and gives 1, so dropping a leading axis of size 1 is
            // accepted.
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

Result<std::size_t> Rewriter::data_axis(const onnx::NodeProto& node) const {
    for (int i = 1; i < node.input_size(); ++i) {
        if (streams(node.input(i))) {
            return std::unexpected(fmt::format("Cannot stream the {} along S: its input \"{}\" runs along S",
                                               node_label(node), node.input(i)));
        }
    }
    return axis_of(node.input(0), node);
}

// Replaces padding along S with a window of earlier frames, so a run yields one output frame. The
// new delay follows from the kernel's reach and the front padding the network had.
Result<void> Rewriter::convolution(const onnx::NodeProto& original) {
    onnx::NodeProto node = original;
    const auto& data = node.input(0);
    auto axis = data_axis(node);
    if (!axis) {
        return std::unexpected(axis.error());
    }
    const auto t = *axis;
    // On the batch axis each frame is convolved by itself, so the node stays as it is.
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
    // The attributes list only the spatial axes, which follow batch and channel, so S on tensor
    // axis 2 is entry 0.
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
    // Pads hold all front values, then all end values, hence the index s + spatial below.
    pads.resize(2 * spatial, 0);
    const auto auto_pad = string_attribute(node, "auto_pad", "NOTSET");
    if (auto_pad != "NOTSET" && auto_pad != "VALID") {
        return refuse(node, "automatic padding");
    }
    // With another stride a hop would not give exactly one output frame.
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
    // The number of earlier frames one output needs: kernel 3 with dilation 2 reaches back (3 - 1)
    // * 2 = 4.
    const auto context = (kernel.at(s) - 1) * dilations[s];
    const auto front = pads[s];
    // The window already supplies the neighbouring frames, and padding left in place would change
    // how many frames a run yields. front is read first because the delay still depends on it.
    pads[s] = 0;
    pads[s + spatial] = 0;
    set_ints_attribute(node, "pads", pads);
    if (auto_pad == "VALID") {
        remove_attribute(node, "auto_pad");
    }
    const auto delay = delays_.at(data);
    // Before its first real frame a delayed tensor can hold nonzero values, for instance from
    // biases, where the whole-sequence network sees zero padding.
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
        // Frame n of the uncut result needs input only up to frame n. For a transposed convolution
        // front is what the network cuts off the start, so cutting 1 frame adds one hop.
        delays_[output] = delay + front;
    } else {
        // Output frame n reads input up to n + context - front. With kernel 3 and dilation 1, a
        // front padding of 2 adds no delay, 1 adds one hop and 0 adds two.
        mark_outputs(node, delay + context - front);
        nodes_.push_back(std::move(node));
    }
    return {};
}

Result<void> Rewriter::pad(const onnx::NodeProto& original) {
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
    // Zeros are what masked puts before the first frame; reflected, repeated or other values have
    // no counterpart there.
    if (string_attribute(node, "mode", "constant") != "constant" || !zero_value) {
        return refuse(node, "padding along S other than with zeros");
    }
    const auto front = pads[t];
    pads[t] = 0;
    pads[t + rank] = 0;
    // With front 2 and delay 2, hop 0 must deliver padding, yet the input holds whatever was
    // computed before its first frame; the mask turns that into zeros. A negative front cuts
    // frames and needs no mask.
    const auto input = front > 0 ? masked(data) : data;
    if (std::ranges::all_of(pads, [](auto p) { return p == 0; })) {
        add_node("Identity", {input}, {node.output(0)});
    } else {
        node.set_input(0, input);
        if (opset_ >= 11) {
            // A new constant, since other nodes may read the old padding too.
            node.set_input(1, constant_ints(pads));
        } else {
            set_ints_attribute(node, "pads", pads);
        }
        nodes_.push_back(std::move(node));
    }
    // Two frames of front padding move each frame two places later in the sequence, so delay 2
    // becomes 0; a front of -2 raises delay 0 to 2. End padding shifts no frame.
    delays_[original.output(0)] = delay - front;
    return {};
}

Result<void> Rewriter::recurrent(const onnx::NodeProto& original) {
    onnx::NodeProto node = original;
    const auto& data = node.input(0);
    auto axis = data_axis(node);
    if (!axis) {
        return std::unexpected(axis.error());
    }
    const auto layout = int_attribute(node, "layout", 0);
    // Layout 0 puts the sequence on axis 0 and the batch on axis 1; layout 1 swaps them.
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
    // Empty names stand for optional inputs and outputs left out. An LSTM is filled up to 7 inputs
    // and 3 outputs, as its states are inputs 5 and 6 and outputs 1 and 2.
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
        // A State records a shape but no starting values, so only a zero start is accepted.
        if (!initial.empty() && !is_zero_constant(initial)) {
            return refuse(node, "its initial state is not zeros");
        }
        const auto& last = node.output(1 + j);
        // The network means the state after the last frame, while a run would give the one after
        // the current frame.
        if (!last.empty() && users_count_[last] > 0) {
            return refuse(node, "its final state is used");
        }
        const auto state = add_state(state_shape);
        node.set_input(5 + j, state.input);
        // With delay 2, hops 0 and 1 feed the layer frames from before the start; clearing the
        // state they leave lets hop 2 begin from zeros.
        if (delay > 0) {
            // The state stays zero until the first frame of the sequence.
            const auto raw = fresh("raw_state");
            node.set_output(1 + j, raw);
            // The Mul must follow the layer in nodes_, so it is noted here and added once the
            // layer is in the list.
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

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming::detail
