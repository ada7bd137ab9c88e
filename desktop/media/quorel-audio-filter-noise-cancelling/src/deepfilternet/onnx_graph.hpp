#pragma once

// What the streaming rewrite reads and makes of ONNX graphs: the attributes
// of nodes, the inputs and shapes of graphs, and small tensors and values.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming::detail {

inline constexpr std::string_view kStreamingAxis = "S";
// The name of the hop counter that the rewrite adds when some state must
// stay zero until the stream reaches the network's first frame.
inline constexpr std::string_view kHopInput = "stream_hop";

template <typename T>
using Result = std::expected<T, std::string>;

bool is_elementwise(const std::string& op);

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name);

std::int64_t int_attribute(const onnx::NodeProto& node, std::string_view name, std::int64_t fallback);

std::vector<std::int64_t> ints_attribute(const onnx::NodeProto& node, std::string_view name);

std::string string_attribute(const onnx::NodeProto& node, std::string_view name, std::string fallback);

void set_ints_attribute(onnx::NodeProto& node, std::string_view name, const std::vector<std::int64_t>& values);

void remove_attribute(onnx::NodeProto& node, std::string_view name);

std::string node_label(const onnx::NodeProto& node);

int default_opset(const onnx::ModelProto& model);

std::set<std::string> initializer_names(const onnx::GraphProto& graph);

// The declared inputs, initialisers left out.
std::vector<int> real_inputs(const onnx::GraphProto& graph);

// Sizes per tensor name; -1 for a size the analysis could not settle.
using ShapeMap = std::map<std::string, std::vector<std::int64_t>>;

std::vector<std::int64_t> sizes_of(const onnx::TypeProto& type);

bool has_shape(const onnx::TypeProto& type);

onnx::TensorProto int64_tensor(const std::string& name, const std::vector<std::int64_t>& values, bool scalar = false);

onnx::ValueInfoProto float_value(const std::string& name, const std::vector<std::int64_t>& shape);

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming::detail
