/*
 * Turns an ONNX network that takes whole sequences into one that takes a single frame per run and
 * carries its past in state tensors. A Graph is parsed and edited in place, then into_streaming
 * consumes it: it prunes the nodes, infers shapes at two sequence lengths, has the Rewriter
 * replace the time-dependent parts, and opens an ONNX Runtime session inside an immutable Plan.
 * Each RunState shares a Plan and holds its own state tensors and hop counter, which it feeds in
 * and updates on every successful run. run_whole skips all of this and runs a model unchanged.
 * Errors come back as strings in std::expected, including the exceptions caught from the ONNX
 * library.
 */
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
#include "rewriter.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet::streaming {

namespace ort = quorel_vad::onnx_runtime;
using namespace detail;

namespace {

// The shape analysis runs with S at two sizes; the axes whose sizes differ
// run along S. Both are larger than any kernel or look-ahead of a network.
constexpr std::int64_t kProbeA = 64;
// Two sizes are needed because one cannot tell a fixed axis from a streaming one: an axis that is
// 64 in both probes is fixed, while one that is 64 and then 97 follows S.
constexpr std::int64_t kProbeB = 97;

// Keeps only the nodes the outputs need.
void prune(onnx::GraphProto& graph) {
    // A single backward pass is enough because ONNX keeps nodes in topological order, so every
    // consumer is visited before its producer. Nodes added to a Graph must therefore come after
    // the nodes they read from.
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
    // Copying in the original order keeps the list topologically sorted.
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
    // The sizes are set on a copy, since the model itself must keep its symbolic S for the second
    // probe and for the rewriting.
    onnx::ModelProto probe = model;
    auto& graph = *probe.mutable_graph();
    for (auto& input : *graph.mutable_input()) {
        if (!has_shape(input.type())) {
            continue;
        }
        for (auto& dim : *input.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim()) {
            if (dim.dim_param() == kStreamingAxis) {
                // A dimension holds either a name or a value, so setting the value also removes
                // the S name from the copy.
                dim.set_dim_value(size);
            }
        }
    }
    try {
        // The last option turns on data propagation, so shapes that the network computes itself,
        // such as the target of a Reshape, can be followed. Strict mode is off: an operator whose
        // shape cannot be inferred may simply leave its outputs out of the map.
        onnx::shape_inference::InferShapes(probe, onnx::OpSchemaRegistry::Instance(),
                                           onnx::ShapeInferenceOptions(false, 0, true));
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("Shape analysis failed: {}", error.what()));
    }
    ShapeMap shapes;
    // Initializers carry their sizes in the tensor itself and need not appear among the value
    // infos, so they are collected separately.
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

// The bytes have to live only for the duration of this call; into_streaming passes a temporary
// string.
Result<ort::Session> open_session(const std::string& bytes) {
    auto runtime = ort::runtime();
    if (!runtime) {
        return std::unexpected(runtime.error());
    }
    const OrtApi& api = *runtime->api;
    OrtSessionOptions* raw_options = nullptr;
    TRY(ort::check(api.CreateSessionOptions(&raw_options)));
    // The owner takes the raw pointer right after creation, so the early returns below release the
    // options.
    const ort::SessionOptions options(raw_options);
    // One thread for both settings makes a run execute on the calling thread, without worker
    // pools.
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

// The returned value borrows `data` without copying it, so the buffer must outlive the value. The
// byte length is the span's size times `element_size`: the hop counter passes a span of one with
// an element size of 8, giving 8 bytes. ONNX Runtime returns an error if the buffer is too small
// for the shape.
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

// Copies the tensor out of ONNX Runtime's memory, so the result stays valid after `value` is
// released. `name` serves only the error message.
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
    // The data pointer comes back untyped, so the element type has to be checked before the cast
    // to float below.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return std::unexpected(fmt::format("Output \"{}\" is not a tensor of 32-bit floats", name));
    }
    Tensor tensor;
    // GetDimensions writes `rank` entries into this buffer, so it must have its size beforehand. A
    // scalar has rank 0 and an element count of 1.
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
    // Null entries ask ONNX Runtime to allocate the outputs itself.
    std::vector<OrtValue*> raw(output_names.size(), nullptr);
    auto ran = ort::check(ort::api().Run(session, nullptr, input_names.data(), values.data(), values.size(),
                                         output_names.data(), output_names.size(), raw.data()));
    // Ownership is taken before the result of the run is looked at, so outputs that a failed run
    // may have left behind are still released.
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

// The pointers borrow from `names`, which must stay alive and unchanged while they are in use.
std::vector<const char*> c_names(const std::vector<std::string>& names) {
    std::vector<const char*> pointers;
    for (const auto& name : names) {
        pointers.push_back(name.c_str());
    }
    return pointers;
}

}  // namespace

// Formats a shape for error messages, with the axis name in place of a size wherever the dimension
// is streaming.
std::string render(const Fact& fact) {
    std::vector<std::string> dims;
    for (const auto& dim : fact) {
        dims.push_back(dim.streaming ? std::string(kStreamingAxis) : std::to_string(dim.size));
    }
    return fmt::format("{}", fmt::join(dims, ","));
}

Tensor Tensor::zeros(std::vector<std::int64_t> shape) {
    // Starting from a 64-bit one keeps the product in 64 bits and gives an empty shape, a scalar,
    // one element. Shape {1, 2, 64} gives 128 zeros. The count is taken before `shape` is moved
    // from.
    const auto count = std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
    return Tensor{std::move(shape), std::vector<float>(static_cast<std::size_t>(count), 0.0f)};
}

struct Graph::Impl {
    onnx::ModelProto model;
};

Graph::Graph(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined after Impl because unique_ptr needs the complete type
// to delete it.
Graph::Graph(Graph&&) noexcept = default;
Graph& Graph::operator=(Graph&&) noexcept = default;
Graph::~Graph() = default;

std::expected<Graph, std::string> Graph::parse(std::span<const std::uint8_t> bytes) {
    auto impl = std::make_unique<Impl>();
    // Protobuf accepts zero bytes as a message with no fields set, so the empty case gets its own
    // error here.
    if (bytes.empty()) {
        return std::unexpected("The ONNX model is empty");
    }
    if (!impl->model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return std::unexpected("Could not parse the ONNX model");
    }
    try {
        // The checker reports problems by throwing. It also verifies the topological node order
        // that prune depends on.
        onnx::checker::check_model(impl->model);
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("Invalid ONNX model: {}", error.what()));
    }
    return Graph(std::move(impl));
}

// `index` counts positions in the list from real_inputs, not in graph.input(). The checks come
// before the new type and shape are written, so a rejected fact leaves the declared ones as they
// were.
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
            // A declared fixed size accepts only the same fixed size and never the streaming axis;
            // a dimension without a value accepts either. An input declared as 1,T,32 can take
            // 1,S,32 but not 1,S,64. An input with no declared shape skips this check.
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
    // The old dimensions go first, so the fact replaces the declared shape instead of extending
    // it.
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

// Puts the inputs in the order of `names`, which becomes the order in which RunState::run expects
// its tensors. Each name must exist and each real input must be named. The graph changes only in
// the final swap, so an error leaves it as it was.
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
    // Inputs that have an initializer are not fed by the caller but stay declared, behind the
    // selected ones.
    const auto initializers = initializer_names(graph);
    for (const auto& input : graph.input()) {
        if (initializers.contains(input.name())) {
            *selected.Add() = input;
        }
    }
    graph.mutable_input()->Swap(&selected);
    return {};
}

// A name may be a declared output or any value a node produces, so intermediate results can be
// exposed, including those of add_reduction and add_product once they have been added. Nodes that
// no longer lead to an output stay until into_streaming prunes them.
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
        // A value that was not a declared output has no type to copy here and is taken to be
        // float. No shape is set, as into_streaming clears output shapes anyway.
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

// Reduces `source` over axis 0 and keeps that axis with size 1, so a value of shape {4, S, 8}
// becomes {1, S, 8}. `name` serves as both the node's name and its output. The node is appended,
// so `source` must already exist.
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

// Stored as an initializer, so it has no place in the node order and may be added before or after
// its users. The number of values must equal the product of the shape.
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

// Appends an elementwise product, so `left` and `right` must come from inputs, initializers or
// nodes already in the graph.
void Graph::add_product(const std::string& left, const std::string& right, const std::string& name) {
    auto& node = *impl_->model.mutable_graph()->add_node();
    node.set_op_type("Mul");
    node.set_name(name);
    node.add_input(left);
    node.add_input(right);
    node.add_output(name);
}

// Fixed once into_streaming has filled it in; what changes from frame to frame lives in RunState,
// so several streams can share one session.
struct Plan::Impl {
    ort::Session session;
    ort::MemoryInfo memory;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<State> states;
    // Whether the rewritten network takes the hop counter as an extra input.
    bool uses_hop = false;
    // How many frames the network looks ahead, as found by the rewriter.
    std::int64_t delay = 0;
    // The names passed to each run: the caller's inputs, then the state inputs, then the hop
    // counter if used. RunState::run builds its values in the same order. Two inputs, three states
    // and the hop make six names.
    std::vector<std::string> run_inputs;
    std::vector<std::string> run_outputs;
};

Plan::Plan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Plan::~Plan() = default;
const std::vector<std::string>& Plan::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Plan::output_names() const { return impl_->outputs; }
std::int64_t Plan::delay() const { return impl_->delay; }

// Callable only on an rvalue because it rewrites the model in place; after a call, even a failed
// one, the Graph no longer holds the network it was given.
std::expected<std::shared_ptr<const Plan>, std::string> Graph::into_streaming(const LookAhead& look_ahead) && {
    auto& model = impl_->model;
    auto& graph = *model.mutable_graph();
    std::vector<std::string> inputs;
    for (const auto index : real_inputs(graph)) {
        const auto& input = graph.input(index);
        // Every dimension must be a number or S, or the probes would leave sizes unknown.
        // set_input_fact brings an input into this form.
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
        // Declared output and intermediate shapes describe the network before rewriting and could
        // contradict the new ones, so they are dropped and inferred afresh.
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
    // The rewriter edits `model` through a reference, so `graph` below already refers to the
    // rewritten network. Its run also fills in the delay and whether the hop is used.
    Rewriter rewriter(model, std::move(*probe_a), std::move(*probe_b));
    auto states = rewriter.run(impl->delay, impl->uses_hop);
    if (!states) {
        return std::unexpected(states.error());
    }
    // A delay equal to the limit is accepted: with 2 frames allowed, a network looking 2 ahead
    // passes and one looking 3 ahead fails.
    if (impl->delay > look_ahead.frames) {
        return std::unexpected(fmt::format("{} looks {} frames ahead, more than {} = {}", look_ahead.network,
                                           impl->delay, look_ahead.limit, look_ahead.frames));
    }
    impl->states = std::move(*states);

    // From here each run covers one frame. This has to follow the probes, which find the streaming
    // dimensions by their name.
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
    // Each state becomes both an input and an output, so what one run writes can be fed to the
    // next.
    for (const auto& state : impl->states) {
        *graph.add_input() = float_value(state.input, state.shape);
        *graph.add_output() = float_value(state.output, state.shape);
    }
    if (impl->uses_hop) {
        auto& hop = *graph.add_input();
        hop.set_name(std::string(kHopInput));
        hop.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
        // Touching the shape without adding dimensions declares a scalar; leaving it unset would
        // mean an unknown rank.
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
    // This order must match that of `states_` in RunState, which pairs tensors with names by
    // position alone.
    for (const auto& state : impl->states) {
        impl->run_inputs.push_back(state.input);
        impl->run_outputs.push_back(state.output);
    }
    if (impl->uses_hop) {
        impl->run_inputs.emplace_back(kHopInput);
    }
    return std::make_shared<const Plan>(std::move(impl));
}

// Each stream begins with all-zero states, in the order of the plan's states. Holding the shared
// pointer keeps the session alive as long as the stream.
RunState::RunState(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)) {
    for (const auto& state : plan_->impl().states) {
        states_.push_back(Tensor::zeros(state.shape));
    }
}

// Processes one frame; `inputs` follow the order of the plan's input names. Each call depends on
// the states left by the previous one, so frames must arrive in order and one RunState serves one
// stream.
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
    // These values point straight into `states_`, so the states may be overwritten only after the
    // session has run.
    for (const auto& state : states_) {
        auto value = wrap(impl.memory.get(), state.shape, state.data);
        if (!value) {
            return std::unexpected(value.error());
        }
        values.push_back(std::move(*value));
    }
    if (impl.uses_hop) {
        // wrap takes a span of floats, so the counter is passed as a span of one whose real type
        // and byte size are given separately. The empty shape makes it a scalar.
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
    // State outputs follow the network's own: with two outputs and three states they are at
    // positions 2 to 4. Only the data is taken, since the shapes stay fixed.
    for (std::size_t i = 0; i < states_.size(); ++i) {
        states_[i].data = std::move((*outputs)[impl.outputs.size() + i].data);
    }
    // Drops the state tensors, whose data has been moved out, so the caller gets just the
    // network's outputs.
    outputs->resize(impl.outputs.size());
    // Reached only on success, so a failed run leaves both the states and the counter as they were
    // before the frame.
    ++hop_;
    return outputs;
}

// Runs a model once as it is, with no rewriting and no state kept between calls. Names and inputs
// are paired by position. The session is built anew on each call, which makes this costly to
// repeat per frame.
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
