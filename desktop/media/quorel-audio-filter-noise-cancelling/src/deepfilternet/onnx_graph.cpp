/*
 * Small helpers for inspecting and editing ONNX models in their protobuf form: looking up and
 * changing node attributes, finding a graph's true inputs, reading shapes and building tensors and
 * value descriptions. They keep no state between calls apart from a constant operator table; the
 * setters change the node passed in, and the rest only read or return new objects.
 */
#include "onnx_graph.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming::detail {

// True for operators whose output at a position depends only on the inputs at that position, after
// broadcasting. An operator that is not listed, such as Softmax, which works along an axis, gives
// false. Only the name is compared, not the domain.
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

// The pointer refers into the node, so it must not be kept across edits to the node's attributes.
const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name) {
    for (const auto& attr : node.attribute()) {
        if (attr.name() == name) {
            return &attr;
        }
    }
    return nullptr;
}

// The fallback applies only when the attribute is absent; one that is present without an integer
// reads as protobuf's default, 0.
std::int64_t int_attribute(const onnx::NodeProto& node, std::string_view name, std::int64_t fallback) {
    const auto* attr = attribute(node, name);
    return attr != nullptr ? attr->i() : fallback;
}

// An absent attribute and an empty list both come back empty; call attribute to tell them apart.
std::vector<std::int64_t> ints_attribute(const onnx::NodeProto& node, std::string_view name) {
    const auto* attr = attribute(node, name);
    return attr != nullptr ? std::vector<std::int64_t>(attr->ints().begin(), attr->ints().end())
                           : std::vector<std::int64_t>{};
}

std::string string_attribute(const onnx::NodeProto& node, std::string_view name, std::string fallback) {
    const auto* attr = attribute(node, name);
    return attr != nullptr ? attr->s() : fallback;
}

// Replaces the list of an existing attribute but leaves its type alone, so it should already be an
// INTS attribute; a missing one is created with that type.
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
            // Stops at the first match, as the deletion has shifted the later indices.
            return;
        }
    }
}

std::string node_label(const onnx::NodeProto& node) {
    return node.name().empty() ? fmt::format("{} node", node.op_type())
                               : fmt::format("{} node \"{}\"", node.op_type(), node.name());
}

// An empty domain and "ai.onnx" both name the standard operator set. Zero means the model imports
// neither.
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

// Models may list their weights as graph inputs too; those have an initializer and need no
// feeding. Returns positions in graph.input, not names: for inputs x, w, h with w initialized, the
// result is {0, 2}.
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

// Symbolic or unset dimensions become -1, so [1, T, 32] gives {1, -1, 32}. Empty means either a
// scalar or no known shape; has_shape tells which.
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

// A scalar tensor has no dims and so needs exactly one value. Otherwise the result is
// one-dimensional: {5} has shape [1], and an empty list has shape [0].
onnx::TensorProto int64_tensor(const std::string& name, const std::vector<std::int64_t>& values, bool scalar) {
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
    // Taking the mutable shape creates it even if no dimension follows, so an empty list describes
    // a scalar rather than an unknown shape. Sizes are stored as fixed values, without turning -1
    // back into an unknown dimension.
    auto* dims = tensor->mutable_shape();
    for (const auto size : shape) {
        dims->add_dim()->set_dim_value(size);
    }
    return value;
}

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming::detail
