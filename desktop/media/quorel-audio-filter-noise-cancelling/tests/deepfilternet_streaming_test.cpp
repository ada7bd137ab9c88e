/*
 * Checks that networks run hop by hop give the same results as one run over the whole sequence,
 * and that DfEnhancer refuses configurations and networks it cannot use. The streaming tests
 * generate small ONNX models, turn a Graph into a Plan and drive a RunState one frame at a time. A
 * plan is shared and constant, while the memory between hops belongs to the RunState, which is why
 * copies are tested apart. The set-up tests build an enhancer from a config.ini text and three
 * generated networks and compare the whole error text.
 */
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dfn_models.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/enhancer.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/streaming.hpp"

namespace {

namespace dfn = quorel_audio_filter_noise_cancelling::deepfilternet;
namespace streaming = dfn::streaming;

// Long enough to leave frames to compare after the largest look-ahead of 2. output_axis finds the
// frame axis by this size.
constexpr std::int64_t kFrames = 12;

// Built from the iterators, so zero bytes inside a serialised model are kept.
std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Returns the rank when no axis streams. That is no valid axis for frame_of, so hop_inputs needs a
// streamed axis in each input.
std::size_t streaming_axis(const streaming::Fact& fact) {
    for (std::size_t i = 0; i < fact.size(); ++i) {
        if (fact[i].streaming) {
            return i;
        }
    }
    return fact.size();
}

// Frame `frame` of `tensor` along `axis`, the axis kept with size 1.
streaming::Tensor frame_of(const streaming::Tensor& tensor, std::size_t axis, std::int64_t frame) {
    // The data is row-major: outer counts the blocks before the axis, inner the values per frame
    // within a block. For the shape 2,12,3 with axis 1 and frame 4, outer is 2 and inner 3, so the
    // copies start at (0 + 4) × 3 = 12 and (12 + 4) × 3 = 48 and take three values each.
    std::int64_t outer = 1;
    std::int64_t inner = 1;
    for (std::size_t i = 0; i < tensor.shape.size(); ++i) {
        if (i < axis) {
            outer *= tensor.shape[i];
        } else if (i > axis) {
            inner *= tensor.shape[i];
        }
    }
    streaming::Tensor out{tensor.shape, {}};
    // Only the size changes, not the rank, so the result has the shape that a run on one frame
    // takes and returns.
    out.shape[axis] = 1;
    const auto length = tensor.shape[axis];
    for (std::int64_t o = 0; o < outer; ++o) {
        const auto start = tensor.data.begin() + (o * length + frame) * inner;
        out.data.insert(out.data.end(), start, start + inner);
    }
    return out;
}

// The axis of an output along S: the one whose size is the frame count.
std::size_t output_axis(const streaming::Tensor& whole) {
    // Axis 0 is passed over and the first match wins. That order matters because nb_df is 12 as
    // well: an output with its bins ahead of its frames would be cut along the wrong axis.
    for (std::size_t i = 1; i < whole.shape.size(); ++i) {
        if (whole.shape[i] == kFrames) {
            return i;
        }
    }
    return 0;
}

// Ties a serialised network to its inputs and outputs. The order of the inputs is kept throughout:
// facts, names and tensors are matched by position.
struct Built {
    std::vector<dfn::NetworkInput> inputs;
    std::vector<std::string> outputs;
    std::string bytes;
};

// The three test networks at small sizes, with random heads so that every
// output depends on the weights.
Built network(const std::string& name, std::uint64_t channels) {
    // The sizes 16, 12 and 4 are repeated in the network_inputs call below and have to agree with
    // it, or the facts will not fit the model. The fixed seed gives the same weights on every
    // call.
    quorel_nc::DfnModelOptions options;
    options.config = {{"nb_erb", "16"}, {"nb_df", "12"}, {"conv_ch", "4"}, {"df_order", "3"}};
    options.random_heads = true;
    options.seed = 7;
    const auto models = quorel_nc::make_dfn_models(options);
    EXPECT_TRUE(models.has_value());
    const auto inputs = dfn::network_inputs(channels, 16, 12, 4);
    if (name == "enc") {
        return {inputs.enc, {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}, models->enc};
    }
    if (name == "erb_dec") {
        return {inputs.erb_dec, {"m"}, models->erb_dec};
    }
    // Any other name ends up here, so a new network needs its own branch above.
    return {inputs.df_dec, {"coefs"}, models->df_dec};
}

// Takes a network through the steps the streaming code expects: parse, give each input its shape
// with the streamed axis, pick inputs and outputs, then convert. Returns null after recording a
// failure if parsing or conversion fails, so callers check the pointer before use.
std::shared_ptr<const streaming::Plan> plan_of(const Built& built) {
    auto graph = streaming::Graph::parse(as_bytes(built.bytes));
    if (!graph) {
        // An ASSERT would not compile in a function that returns a value, hence the recorded
        // failure and the early return.
        ADD_FAILURE() << graph.error();
        return nullptr;
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < built.inputs.size(); ++i) {
        // Facts go in by position and before the selection, so built.inputs has to follow the
        // order of the graph's own inputs.
        EXPECT_TRUE(graph->set_input_fact(i, built.inputs[i].fact).has_value());
        names.push_back(built.inputs[i].name);
    }
    EXPECT_TRUE(graph->select_inputs(names).has_value());
    EXPECT_TRUE(graph->select_outputs(built.outputs).has_value());
    // The conversion consumes the graph, which is not used again after the move.
    auto plan = std::move(*graph).into_streaming();
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return plan.value_or(nullptr);
}

// Whole-sequence inputs of kFrames frames, random from the seed.
std::vector<streaming::Tensor> whole_inputs(const Built& built, unsigned seed) {
    // One generator runs through all the inputs, so the values depend on the seed and on the order
    // and shapes of the inputs. The reference is computed from the same tensors, so no particular
    // values are expected.
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<streaming::Tensor> tensors;
    for (const auto& input : built.inputs) {
        std::vector<std::int64_t> shape;
        for (const auto& dim : input.fact) {
            // Only the streamed dimension is replaced: a fact of 1,1,S,16 gives the shape
            // 1,1,12,16 with 192 values.
            shape.push_back(dim.streaming ? kFrames : dim.size);
        }
        auto tensor = streaming::Tensor::zeros(shape);
        for (auto& value : tensor.data) {
            value = normal(rng);
        }
        tensors.push_back(std::move(tensor));
    }
    return tensors;
}

// Cuts frame number hop out of every input, each along its own streamed axis, in the order of
// built.inputs.
std::vector<streaming::Tensor> hop_inputs(const Built& built, const std::vector<streaming::Tensor>& whole,
                                          std::int64_t hop) {
    std::vector<streaming::Tensor> frames;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        frames.push_back(frame_of(whole[i], streaming_axis(built.inputs[i].fact), hop));
    }
    return frames;
}

// Feeds one hop and advances the state, even where the caller drops the result. A failed run is
// recorded and gives an empty list, which the caller's check of the output count then catches.
std::vector<streaming::Tensor> run(streaming::RunState& state, const std::vector<streaming::Tensor>& inputs) {
    const std::vector<streaming::TensorRef> refs(inputs.begin(), inputs.end());
    auto outputs = state.run(refs);
    EXPECT_TRUE(outputs.has_value()) << outputs.error();
    return outputs.value_or(std::vector<streaming::Tensor>{});
}

void expect_near(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what) {
    // The loop indexes both vectors by the length of the first, so unequal lengths have to stop
    // here. An ASSERT leaves only this function: the caller goes on with its next output.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], 1e-5) << what << " value " << i;
    }
}

// One network and the number of hops by which its streamed output lags behind the whole run.
struct Case {
    const char* network;
    // The look-ahead of its convolutions and paddings.
    std::int64_t delay;
};

// The second parameter is the number of channels, passed to network_inputs for the input shapes.
class StreamingTest : public ::testing::TestWithParam<std::tuple<Case, std::uint64_t>> {};

TEST_P(StreamingTest, HopByHopMatchesOneWholeRunShiftedByTheLookAhead) {
    const auto [test_case, channels] = GetParam();
    const auto built = network(test_case.network, channels);
    const auto plan = plan_of(built);
    ASSERT_NE(plan, nullptr);
    // The plan works out its delay from the graph; the expected number is only a check and is
    // never passed in.
    EXPECT_EQ(plan->delay(), test_case.delay);
    EXPECT_EQ(plan->output_names(), built.outputs);

    const auto whole = whole_inputs(built, 3);
    std::vector<std::string> names;
    for (const auto& input : built.inputs) {
        names.push_back(input.name);
    }
    const std::vector<streaming::TensorRef> refs(whole.begin(), whole.end());
    // The same bytes and inputs in a single run over all 12 frames serve as the reference.
    const auto expected = streaming::run_whole(as_bytes(built.bytes), names, refs, built.outputs);
    ASSERT_TRUE(expected.has_value()) << expected.error();

    streaming::RunState state(plan);
    for (std::int64_t hop = 0; hop < kFrames; ++hop) {
        const auto outputs = run(state, hop_inputs(built, whole, hop));
        ASSERT_EQ(outputs.size(), built.outputs.size());
        // These hops have no counterpart in the reference, but they still had to run because they
        // fill the state. With a delay of 2, hop 2 is compared with frame 0 and hop 11 with frame
        // 9; frames 10 and 11 would need hops after the last one.
        if (hop < test_case.delay) {
            continue;
        }
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            const auto& reference = (*expected)[o];
            const auto frame = frame_of(reference, output_axis(reference), hop - test_case.delay);
            // Shapes match directly because frame_of keeps the frame axis with size 1, as the
            // streamed output does.
            EXPECT_EQ(outputs[o].shape, frame.shape) << built.outputs[o];
            expect_near(outputs[o].data, frame.data, built.outputs[o] + " at hop " + std::to_string(hop));
        }
    }
}

TEST_P(StreamingTest, CopyMatchesItsSourceAndRunsApart) {
    const auto [test_case, channels] = GetParam();
    const auto built = network(test_case.network, channels);
    const auto plan = plan_of(built);
    ASSERT_NE(plan, nullptr);
    const auto first = whole_inputs(built, 5);
    const auto other = whole_inputs(built, 6);

    streaming::RunState source(plan);
    // Four hops, more than the largest delay of 2, so the state holds real history when it is
    // copied.
    for (std::int64_t hop = 0; hop < 4; ++hop) {
        run(source, hop_inputs(built, first, hop));
    }
    streaming::RunState copy = source;
    // Stays untouched while the copy runs and preserves the moment of copying, so the source can
    // later be compared with a state that never saw the other input.
    const streaming::RunState witness = source;
    // The copy goes on with other input; the source must not notice.
    for (std::int64_t hop = 4; hop < 8; ++hop) {
        run(copy, hop_inputs(built, other, hop));
    }
    streaming::RunState same = witness;
    for (std::int64_t hop = 4; hop < 8; ++hop) {
        // The two take turns on the same input. If they shared memory, the second run of a hop
        // would start from a state already moved on by the first. The comparison is exact, as
        // equal states and inputs go through the same arithmetic.
        const auto a = run(source, hop_inputs(built, first, hop));
        const auto b = run(same, hop_inputs(built, first, hop));
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t o = 0; o < a.size(); ++o) {
            EXPECT_EQ(a[o].data, b[o].data) << built.outputs[o];
        }
    }
}

// Three networks times one and two channels makes six runs of each test. The names are the ones
// network() tells apart.
INSTANTIATE_TEST_SUITE_P(Networks, StreamingTest,
                         ::testing::Combine(::testing::Values(Case{"enc", 2}, Case{"erb_dec", 2}, Case{"df_dec", 1}),
                                            ::testing::Values(std::uint64_t{1}, std::uint64_t{2})));

// A constant input of a test node.
onnx::TensorProto constant(const std::string& name, onnx::TensorProto::DataType type,
                           const std::vector<std::int64_t>& dims, const std::vector<double>& values) {
    onnx::TensorProto tensor;
    tensor.set_name(name);
    tensor.set_data_type(type);
    for (const auto dim : dims) {
        tensor.add_dims(dim);
    }
    for (const auto value : values) {
        // Only INT64 has a branch of its own; any other type is stored as float data, so the
        // helper suits INT64 and FLOAT. The number of values has to match the product of dims,
        // which is not checked here.
        if (type == onnx::TensorProto::INT64) {
            tensor.add_int64_data(static_cast<std::int64_t>(value));
        } else {
            tensor.add_float_data(static_cast<float>(value));
        }
    }
    return tensor;
}

// x [1, S, 4] through one node with the given attributes, and after x the
// given constants as inputs.
std::vector<std::uint8_t> one_node(const std::string& op, const std::vector<std::pair<std::string, std::int64_t>>& ints,
                                   const std::string& mode = {}, const std::vector<onnx::TensorProto>& inputs = {}) {
    onnx::ModelProto model;
    model.set_ir_version(8);
    // The operator set decides the form of the nodes: in this one Squeeze takes its axes and Pad
    // its pads as inputs, and BatchNormalization has the training_mode attribute.
    model.add_opset_import()->set_version(14);
    auto& graph = *model.mutable_graph();
    graph.set_name("one");
    auto& input = *graph.add_input();
    input.set_name("x");
    auto& type = *input.mutable_type()->mutable_tensor_type();
    type.set_elem_type(onnx::TensorProto::FLOAT);
    type.mutable_shape()->add_dim()->set_dim_value(1);
    // The symbolic size makes axis 1 the streamed one, so an operator working along axis 1 mixes
    // frames and one on axis 0 or 2 does not.
    type.mutable_shape()->add_dim()->set_dim_param("S");
    type.mutable_shape()->add_dim()->set_dim_value(4);
    auto& node = *graph.add_node();
    node.set_op_type(op);
    // Appears in the refusal texts, which name the node as well as its operator.
    node.set_name("mixer");
    node.add_input("x");
    // Inputs are matched by position, so the constants have to come in the operator's order, such
    // as scale, bias, mean and variance for BatchNormalization.
    for (const auto& tensor : inputs) {
        *graph.add_initializer() = tensor;
        node.add_input(tensor.name());
    }
    node.add_output("y");
    for (const auto& [name, value] : ints) {
        auto& attr = *node.add_attribute();
        attr.set_name(name);
        attr.set_type(onnx::AttributeProto::INT);
        attr.set_i(value);
    }
    if (op == "Pad") {
        auto& pads = *graph.add_initializer();
        pads.set_name("pads");
        pads.set_data_type(onnx::TensorProto::INT64);
        // Two values for each of the three axes, all the starts before all the ends. The single 1
        // in second place adds one frame before the sequence along S and nothing after it.
        pads.add_dims(6);
        for (const auto pad : {0, 1, 0, 0, 0, 0}) {
            pads.add_int64_data(pad);
        }
        node.add_input("pads");
        auto& attr = *node.add_attribute();
        attr.set_name("mode");
        attr.set_type(onnx::AttributeProto::STRING);
        attr.set_s(mode);
    }
    auto& output = *graph.add_output();
    output.set_name("y");
    output.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    // Squeeze drops one axis of size 1 and leaves two; the other operators keep all three. The
    // dimensions are added without sizes and so stay open.
    for (int i = 0; i < (op == "Squeeze" ? 2 : 3); ++i) {
        output.mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim();
    }
    const auto text = model.SerializeAsString();
    return {text.begin(), text.end()};
}

TEST(StreamingRefusal, OperatorsThatMixFramesAreNamed) {
    struct Refused {
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    // The axis, the pads or the training mode reach across S in these models. The two Squeeze rows
    // differ in how they do it: one names axis 1, the other names no axes and would drop whatever
    // has size 1.
    const std::vector<Refused> cases = {
        {one_node("Softmax", {{"axis", 1}}), "Cannot stream the Softmax node \"mixer\" along S"},
        {one_node("LpNormalization", {{"axis", 1}}), "Cannot stream the LpNormalization node \"mixer\" along S"},
        {one_node("Pad", {}, "reflect"), "Cannot stream the Pad node \"mixer\" along S"},
        // Without axes the one frame of a run would lose its axis along S.
        {one_node("Squeeze", {}), "Cannot stream the Squeeze node \"mixer\" along S: it has no axes"},
        {one_node("Squeeze", {}, {}, {constant("axes", onnx::TensorProto::INT64, {1}, {1})}),
         "Cannot stream the Squeeze node \"mixer\" along S"},
        {one_node("BatchNormalization", {{"training_mode", 1}}, {},
                  {constant("scale", onnx::TensorProto::FLOAT, {1}, {1}), constant("bias", onnx::TensorProto::FLOAT, {1}, {0}),
                   constant("mean", onnx::TensorProto::FLOAT, {1}, {0}), constant("var", onnx::TensorProto::FLOAT, {1}, {1})}),
         "Cannot stream the BatchNormalization node \"mixer\" along S: in training mode"},
    };
    for (const auto& refused : cases) {
        auto graph = streaming::Graph::parse(refused.bytes);
        // Parsing has to succeed, as the refusal is meant to come from the conversion. No facts
        // are set here, so the streamed axis is taken from the S in the model's own input shape.
        ASSERT_TRUE(graph.has_value()) << graph.error();
        const auto plan = std::move(*graph).into_streaming();
        ASSERT_FALSE(plan.has_value());
        // Only the beginning is compared, so the message may go on with further detail.
        EXPECT_TRUE(plan.error().starts_with(refused.error)) << plan.error();
    }
}

TEST(StreamingGraph, ASqueezeOfAnotherAxisStreams) {
    auto graph = streaming::Graph::parse(one_node("Squeeze", {}, {}, {constant("axes", onnx::TensorProto::INT64, {1}, {0})}));
    ASSERT_TRUE(graph.has_value()) << graph.error();
    auto plan = std::move(*graph).into_streaming();
    ASSERT_TRUE(plan.has_value()) << plan.error();
    streaming::RunState state(*plan);
    // One frame: the axis along S has size 1, just like axis 0. Only the latter may go, which
    // leaves 1,4.
    const streaming::Tensor frame{{1, 1, 4}, {1, 2, 3, 4}};
    const std::vector<streaming::TensorRef> inputs = {frame};
    const auto out = state.run(inputs);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->front().shape, (std::vector<std::int64_t>{1, 4}));
}

TEST(StreamingGraph, BadModelsAndFactsFailWithTheEngineText) {
    EXPECT_EQ(streaming::Graph::parse({}).error(), "The ONNX model is empty");
    const std::vector<std::uint8_t> junk = {0xff, 0xff, 0xff, 0x01};
    // For bytes that are no model only the failure is checked, not its wording.
    EXPECT_FALSE(streaming::Graph::parse(junk).has_value());

    auto graph = streaming::Graph::parse(one_node("Relu", {}));
    ASSERT_TRUE(graph.has_value());
    using streaming::Dim;
    // A fact may not contradict a fixed size of the model: the last axis is 4 and cannot become 5.
    // The streamed axis is printed as S in both shapes.
    EXPECT_EQ(graph->set_input_fact(0, {Dim::of(1), Dim::s(), Dim::of(5)}).error(),
              "Input \"x\" of shape 1,S,4 cannot take the shape 1,S,5");
    EXPECT_EQ(graph->select_inputs({"feat"}).error(), "The network has no input named \"feat\"");
    EXPECT_EQ(graph->select_outputs({"lsnr"}).error(), "The network has no output or node named \"lsnr\"");
}

TEST(NormAlphaFromTau, RoundsToTheFewestDecimalsBelowOne) {
    // The values follow exp(−hop / (sr × tau)). With 480 / 48000 = 0.01 and tau = 1 that is
    // 0.99005: one decimal would round to 1, two give 0.99. For tau = 30 it is 0.99967, where
    // three decimals still round to 1 and four give 0.9997.
    EXPECT_EQ(dfn::norm_alpha_from_tau(48000, 480, 1.0f).value(), 0.99f);
    EXPECT_EQ(dfn::norm_alpha_from_tau(48000, 480, 0.5f).value(), 0.98f);
    EXPECT_EQ(dfn::norm_alpha_from_tau(48000, 480, 30.0f).value(), 0.9997f);
    // Every rounding up to nine decimals gives 1: the search ends there
    // instead of overflowing its power of ten.
    for (const float tau : {1.0e9f, 1.0e30f}) {
        EXPECT_EQ(dfn::norm_alpha_from_tau(48000, 480, tau).error().message,
                  "norm_tau gives no normalisation factor below 1");
    }
    // A hop of 0 makes the exponent 0 and the factor exactly 1, which ends in the same refusal.
    EXPECT_EQ(dfn::norm_alpha_from_tau(48000, 0, 1.0f).error().message,
              "norm_tau gives no normalisation factor below 1");
}

}  // namespace

namespace {

// Joins a config.ini text with networks whose sizes do not follow from it. A configuration meant
// to be accepted therefore has to state nb_df = 12 and conv_ch = 4, as the options here do.
dfn::DfParams params_with(const std::string& config) {
    quorel_nc::DfnModelOptions options;
    options.config = {{"nb_df", "12"}, {"conv_ch", "4"}};
    const auto models = quorel_nc::make_dfn_models(options);
    return dfn::DfParams{*dfn::IniDocument::parse(config), as_bytes(models->enc), as_bytes(models->erb_dec),
                         as_bytes(models->df_dec)};
}

TEST(EnhancerSetUp, ReadsTheOrderAndLookAheadFromEitherSection) {
    const std::string common = "sr = 48000\nhop_size = 480\nfft_size = 960\nmin_nb_erb_freqs = 2\nnb_erb = 32\n"
                               "nb_df = 12\nnorm_tau = 1\n";
    struct Case {
        std::string df;
        std::string deepfilternet;
        unsigned order;
        unsigned lookahead;
    };
    // The first case has the keys in [deepfilternet] only. The second has them in both sections
    // with different values, and those in [df] win.
    const std::vector<Case> cases = {
        {"", "df_order = 3\ndf_lookahead = 1\n", 3, 1},
        {"df_order = 4\ndf_lookahead = 2\n", "df_order = 3\ndf_lookahead = 1\n", 4, 2},
    };
    for (const auto& c : cases) {
        const auto config = "[df]\n" + common + c.df + "[deepfilternet]\nconv_lookahead = 2\nconv_ch = 4\n" +
                            c.deepfilternet + "[train]\nmodel = deepfilternet3\n";
        const auto enhancer = dfn::DfEnhancer::create(params_with(config), {});
        ASSERT_TRUE(enhancer.has_value()) << enhancer.error().text();
        EXPECT_EQ(enhancer->df_order, c.order);
        EXPECT_EQ(enhancer->df_lookahead, c.lookahead);
        // The larger look-ahead is 2 in both cases, so the delay line holds 3 + 2 = 5 and 4 + 2 =
        // 6 spectra.
        EXPECT_EQ(enhancer->spectrum_delay_line.size(), c.order + 2);
    }
}

TEST(EnhancerSetUp, RefusesMissingOrBadConfiguration) {
    const std::string tail = "[deepfilternet]\nconv_lookahead = 2\nconv_ch = 4\ndf_order = 5\ndf_lookahead = 2\n";
    // Has no section header of its own, so it has to be joined on while [df] is still the open
    // section, ahead of the tail.
    const std::string sizes = "nb_erb = 32\nnb_df = 12\n";
    struct Case {
        std::string config;
        std::string error;
    };
    // Each configuration repairs what stopped the one before it and fails at a later point, so the
    // rows also fix the order in which the keys are read.
    const std::vector<Case> cases = {
        {"[df]\n" + sizes, "Missing section [deepfilternet] in config.ini"},
        // The constants are read before the networks are built.
        {"[df]\n" + sizes + tail, "Missing key \"sr\" in section [df] of config.ini"},
        {"[df]\nsr = 48k\n" + sizes + tail, "Invalid unsigned integer \"48k\" for df.sr in config.ini"},
        {"[df]\nsr = 48000\nhop_size = 480\nfft_size = 960\nmin_nb_erb_freqs = 2\nnorm_tau = x\n" + sizes + tail,
         "Invalid number \"x\" for df.norm_tau in config.ini"},
        {"[df]\nsr = 48000\nhop_size = 480\nfft_size = 960\nmin_nb_erb_freqs = 2\nnorm_tau = 1\n" + sizes + tail,
         "Missing key \"model\" in section [train] of config.ini"},
    };
    for (const auto& c : cases) {
        const auto enhancer = dfn::DfEnhancer::create(params_with(c.config), {});
        ASSERT_FALSE(enhancer.has_value()) << c.config;
        EXPECT_EQ(enhancer.error().text(), c.error);
    }
    auto params = params_with("[df]\nsr = 48000\nhop_size = 480\nfft_size = 960\nmin_nb_erb_freqs = 2\nnorm_tau = 1\n" +
                              sizes + tail + "[train]\nmodel = deepfilternet3\n");
    // With a configuration that is complete, the emptied ERB decoder is the only thing left to
    // refuse, and the parser's own text comes through unchanged.
    params.erb_dec.clear();
    EXPECT_EQ(dfn::DfEnhancer::create(std::move(params), {}).error().text(), "The ONNX model is empty");
}

// Values that would wrap an index, overrun the spectrum or ask for gigabytes
// are refused at set-up, the key named; the early ones before any network
// is built.
TEST(EnhancerSetUp, RefusesValuesThatCannotWorkNamingTheKey) {
    // A complete set of accepted values. Each case changes as few of them as it needs, so the
    // refusal can be put down to the change.
    const std::vector<std::pair<std::string, std::string>> valid = {
        {"sr", "48000"},     {"hop_size", "480"},  {"fft_size", "960"}, {"min_nb_erb_freqs", "2"},
        {"nb_erb", "32"},    {"nb_df", "12"},      {"norm_tau", "1"},   {"conv_lookahead", "2"},
        {"conv_ch", "4"},    {"df_order", "5"},    {"df_lookahead", "2"}};
    const std::set<std::string> in_deepfilternet = {"conv_lookahead", "conv_ch", "df_order", "df_lookahead"};
    // Writes the valid values as a config.ini with the changes put in and every key in its
    // section. A change to a key that is not in the table has no effect, so new keys have to be
    // added there first.
    const auto config_with = [&](const std::vector<std::pair<std::string, std::string>>& changes) {
        std::string df = "[df]\n";
        std::string deepfilternet = "[deepfilternet]\n";
        // The pair is copied, so replacing the value leaves the table as it was for the next case.
        for (auto [key, value] : valid) {
            for (const auto& [changed, to] : changes) {
                value = changed == key ? to : value;
            }
            (in_deepfilternet.contains(key) ? deepfilternet : df) += key + " = " + value + "\n";
        }
        return df + deepfilternet + "[train]\nmodel = deepfilternet3\n";
    };
    const std::string lookahead = "it must be greater than the look-ahead max(conv_lookahead, df_lookahead) = ";
    struct Case {
        std::vector<std::pair<std::string, std::string>> changes;
        std::string error;
    };
    // The limits hang together. 481 is 960 / 2 + 1 bins and 4097 the same for the largest FFT of
    // 8192; a hop may be at most half of 960. A look-ahead ends at 63 because the order, at most
    // 64, has to be greater. 32 bands of 20 bins would need 640. An order of 0 meets its range
    // check before the look-ahead is compared.
    const std::vector<Case> cases = {
        {{{"df_order", "0"}}, "Invalid deepfilternet.df_order = 0 in config.ini: it must be from 1 to 64"},
        {{{"df_order", "2"}}, "Invalid deepfilternet.df_order = 2 in config.ini: " + lookahead + "2"},
        {{{"df_order", "1"}}, "Invalid deepfilternet.df_order = 1 in config.ini: " + lookahead + "2"},
        {{{"df_order", "2"}, {"conv_lookahead", "0"}, {"df_lookahead", "3"}},
         "Invalid deepfilternet.df_order = 2 in config.ini: " + lookahead + "3"},
        {{{"df_order", "100000000"}}, "Invalid deepfilternet.df_order = 100000000 in config.ini: it must be from 1 to 64"},
        {{{"conv_lookahead", "4000000000"}},
         "Invalid deepfilternet.conv_lookahead = 4000000000 in config.ini: it must be from 0 to 63"},
        {{{"df_lookahead", "4000000000"}},
         "Invalid deepfilternet.df_lookahead = 4000000000 in config.ini: it must be from 0 to 63"},
        {{{"fft_size", "4000000000"}},
         "Invalid df.fft_size = 4000000000 in config.ini: it must be an even number from 2 to 8192"},
        {{{"fft_size", "961"}}, "Invalid df.fft_size = 961 in config.ini: it must be an even number from 2 to 8192"},
        {{{"hop_size", "0"}}, "Invalid df.hop_size = 0 in config.ini: it must be from 1 to 480"},
        {{{"sr", "0"}}, "Invalid df.sr = 0 in config.ini: it must be from 1 to 192000"},
        {{{"sr", "4000000000"}}, "Invalid df.sr = 4000000000 in config.ini: it must be from 1 to 192000"},
        {{{"min_nb_erb_freqs", "0"}}, "Invalid df.min_nb_erb_freqs = 0 in config.ini: it must be from 1 to 481"},
        {{{"min_nb_erb_freqs", "20"}},
         "Invalid df.nb_erb = 32 in config.ini: 32 bands of at least df.min_nb_erb_freqs = 20 bins do not fit the 481 "
         "bins of df.fft_size = 960"},
        // Checked before the networks are built, which these sizes shape.
        {{{"nb_erb", "4000000000"}}, "Invalid df.nb_erb = 4000000000 in config.ini: it must be from 2 to 4097"},
        {{{"nb_df", "4000000000"}}, "Invalid df.nb_df = 4000000000 in config.ini: it must be from 2 to 4097"},
        {{{"conv_ch", "4000000000"}},
         "Invalid deepfilternet.conv_ch = 4000000000 in config.ini: it must be from 1 to 1024"},
    };
    for (const auto& c : cases) {
        const auto config = config_with(c.changes);
        SCOPED_TRACE(config);
        const auto enhancer = dfn::DfEnhancer::create(params_with(config), {});
        ASSERT_FALSE(enhancer.has_value());
        EXPECT_EQ(enhancer.error().text(), c.error);
    }
    // The unchanged values have to be accepted, otherwise the refusals above would prove nothing
    // about the changed keys.
    ASSERT_TRUE(dfn::DfEnhancer::create(params_with(config_with({})), {}).has_value());

    // Generated archives whose networks agree with their config.ini: a deep
    // filter no longer than its look-ahead, and a look-ahead padding of
    // 2^31 − 1 frames, which ONNX Runtime would abort on.
    for (const auto& [changes, error] : {
             std::pair<std::vector<std::pair<std::string, std::string>>, std::string>{
                 {{"df_lookahead", "5"}}, "Invalid df.df_order = 5 in config.ini: " + lookahead + "5"},
             {{{"conv_lookahead", "2147483647"}},
              "Invalid deepfilternet.conv_lookahead = 2147483647 in config.ini: it must be from 0 to 63"},
         }) {
        SCOPED_TRACE(error);
        quorel_nc::DfnModelOptions options;
        options.config = {{"nb_erb", "8"}, {"nb_df", "4"}, {"conv_ch", "4"}};
        // The changes go to the generator, so they shape the networks and the config.ini it writes
        // alike.
        options.config.insert(options.config.end(), changes.begin(), changes.end());
        const auto models = quorel_nc::make_dfn_models(options);
        ASSERT_TRUE(models.has_value()) << models.error();
        const auto refused = dfn::DfEnhancer::create(
            dfn::DfParams{*dfn::IniDocument::parse(models->config_ini), as_bytes(models->enc),
                          as_bytes(models->erb_dec), as_bytes(models->df_dec)},
            {});
        ASSERT_FALSE(refused.has_value());
        // The first text says df.df_order where the cases above say deepfilternet.df_order: the
        // message names the section in which the key was found.
        EXPECT_EQ(refused.error().text(), error);
    }
}

// Networks made for another look-ahead than config.ini's: each is measured
// before it is planned and refused with its look-ahead and the configured
// one, as the encoder's 4e9 frames or the ERB decoder's alone once ended
// in ONNX Runtime's abort; one that looks less far ahead is used.
TEST(EnhancerSetUp, NetworksThatLookFurtherAheadThanTheConfigurationAreRefused) {
    // Generates a full set of networks that differ only in the look-ahead of their convolutions. A
    // failure is recorded and gives an empty set.
    const auto models_with = [](std::string lookahead) {
        quorel_nc::DfnModelOptions options;
        options.config = {{"nb_erb", "8"}, {"nb_df", "4"}, {"conv_ch", "4"}, {"conv_lookahead", std::move(lookahead)}};
        auto models = quorel_nc::make_dfn_models(options);
        EXPECT_TRUE(models.has_value()) << models.error();
        return models.value_or(quorel_nc::DfnModels{});
    };
    // Its config.ini is used for every case below, so the limit stays at 2 while the networks
    // change.
    const auto configured = models_with("2");
    const std::string limit = " frames ahead, more than config.ini's look-ahead max(conv_lookahead, df_lookahead) = 2";
    struct Case {
        quorel_nc::DfnModels networks;
        std::string error;  // empty: set up
    };
    const auto far = models_with("4000000000");
    const auto three = models_with("3");
    // When all the networks look too far ahead, the encoder is the one reported. The second row
    // replaces just the ERB decoder to reach its own check, and leaves the last member empty
    // because only the networks are read from it. The values 3 and 1 lie on either side of the
    // limit of 2.
    const std::vector<Case> cases = {
        {far, "enc.onnx looks 4000000000" + limit},
        {quorel_nc::DfnModels{configured.enc, far.erb_dec, configured.df_dec, {}}, "erb_dec.onnx looks 4000000000" + limit},
        {three, "enc.onnx looks 3" + limit},
        {models_with("1"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto enhancer = dfn::DfEnhancer::create(
            dfn::DfParams{*dfn::IniDocument::parse(configured.config_ini), as_bytes(c.networks.enc),
                          as_bytes(c.networks.erb_dec), as_bytes(c.networks.df_dec)},
            {});
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read on an enhancer that was set up.
            EXPECT_TRUE(enhancer.has_value()) << enhancer.error().text();
        } else {
            ASSERT_FALSE(enhancer.has_value());
            EXPECT_EQ(enhancer.error().text(), c.error);
        }
    }
}

TEST(EnhancerSetUp, CopyRunsItsNetworksApart) {
    const auto config = "[df]\nsr = 48000\nhop_size = 480\nfft_size = 960\nmin_nb_erb_freqs = 2\nnb_erb = 32\n"
                        "nb_df = 12\nnorm_alpha = 0.9\n[deepfilternet]\nconv_lookahead = 2\nconv_ch = 4\n"
                        "df_order = 5\ndf_lookahead = 2\n[train]\nmodel = deepfilternet3\n";
    // The configuration gives norm_alpha and no norm_tau, so the factor is taken as written
    // instead of being worked out.
    auto source = dfn::DfEnhancer::create(params_with(config), {.channels = 2});
    ASSERT_TRUE(source.has_value()) << source.error().text();
    EXPECT_EQ(source->channel_states.size(), 2U);
    // Channels come first in the shape: 2 × 1 × 1 × 32 = 64 values, the count compared further
    // down.
    EXPECT_EQ(source->feat_erb_input.shape, (std::vector<std::int64_t>{2, 1, 1, 32}));
    EXPECT_EQ(source->spectrum_delay_line.front().shape, (std::vector<std::int64_t>{2, 1, 1, 481, 2}));
    EXPECT_EQ(source->norm_alpha, 0.9f);

    auto copy = *source;
    // A reference into the copy, so the fill writes to the copy's own buffer and the source's has
    // to stay at zero.
    auto& input = copy.feat_erb_input;
    std::ranges::fill(input.data, 0.5f);
    const streaming::Tensor spec{{2, 2, 1, 12}, std::vector<float>(48, 0.25f)};
    // The encoder takes its inputs by position, the ERB features before the spectrum bins. The 48
    // values are 2 × 2 × 1 × 12.
    const std::vector<streaming::TensorRef> loud = {input, spec};
    const auto first = copy.encoder.run(loud);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(source->feat_erb_input.data, std::vector<float>(64, 0.0f));
    // The source's encoder still starts from zeros: it answers the same hop
    // as the copy did.
    const auto again = source->encoder.run(loud);
    ASSERT_TRUE(again.has_value());
    // Had the copy's run moved the source's state on, this would be a second hop for the source
    // and give another result. Equal states and inputs allow an exact comparison.
    EXPECT_EQ((*again)[4].data, (*first)[4].data);
}

}  // namespace
