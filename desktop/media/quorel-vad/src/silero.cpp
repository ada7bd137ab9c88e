/*
 * Cuts the signal into 480-sample chunks, has the model score each and joins neighbouring speech
 * chunks into segments. `create` prepares a `Model` with the session, the output names and the
 * form of "sr", so that a run need not ask for them again. `speech_segments` then calls
 * `Model::run` chunk by chunk, in order, since each run reads the recurrent state the previous one
 * wrote. That state lives in the `Model` and outlasts a detection, so the order of detections on
 * one object matters too.
 */
#include "quorel_vad/silero.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_vad/onnx_runtime.hpp"

namespace quorel_vad {
namespace {

namespace ort = onnx_runtime;

// Each recurrent state is [2, batch 1, 64].
constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 64};
// 128 floats, the product of the dimensions in `kStateShape`; the two must change together.
constexpr std::size_t kStateValues = 2 * 64;
using State = std::array<float, kStateValues>;

// `run` fills its inputs in this order, and the runtime pairs names and values by position.
constexpr std::array<const char*, 4> kInputNames{"input", "sr", "h", "c"};

SileroError error(std::string message) { return SileroError{std::move(message)}; }

// The names of the model's inputs or outputs, in the model's order.
template <auto Count, auto Name>
std::expected<std::vector<std::string>, std::string> names_of(OrtSession* session) {
    const OrtApi& api = ort::api();
    std::size_t count = 0;
    // The template arguments are members of the function table, so one body serves both inputs and
    // outputs.
    TRY(ort::check((api.*Count)(session, &count)));
    OrtAllocator* allocator = nullptr;
    TRY(ort::check(api.GetAllocatorWithDefaultOptions(&allocator)));
    std::vector<std::string> names;
    for (std::size_t index = 0; index < count; ++index) {
        char* name = nullptr;
        TRY(ort::check((api.*Name)(session, index, allocator, &name)));
        // The name is copied before its buffer goes back to the allocator it came from.
        names.emplace_back(name);
        static_cast<void>(ort::check(api.AllocatorFree(allocator, name)));
    }
    return names;
}

constexpr auto output_names = names_of<&OrtApi::SessionGetOutputCount, &OrtApi::SessionGetOutputName>;
constexpr auto input_names = names_of<&OrtApi::SessionGetInputCount, &OrtApi::SessionGetInputName>;

// The rank the model declares for "sr": the Silero files differ, a scalar
// in some and a [1] tensor in others. Anything but a scalar gets [1]; a model
// without "sr" is left to refuse the run with the runtime's message.
std::expected<std::size_t, std::string> sample_rate_rank(OrtSession* session) {
    const OrtApi& api = ort::api();
    const auto inputs = TRY(input_names(session));
    const auto found = std::ranges::find(inputs, "sr");
    if (found == inputs.end()) {
        return 1;
    }
    OrtTypeInfo* raw_type = nullptr;
    TRY(ort::check(api.SessionGetInputTypeInfo(session, static_cast<std::size_t>(found - inputs.begin()), &raw_type)));
    // `tensor` below is only a view into this object, so it is not released by itself and must not
    // be used after `type` is gone.
    const ort::TypeInfo type(raw_type);
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    // Stays 1 if the input is not a tensor, in which case the cast succeeds but leaves `tensor`
    // null.
    std::size_t rank = 1;
    TRY(ort::check(api.CastTypeInfoToTensorInfo(type.get(), &tensor)));
    if (tensor != nullptr) {
        TRY(ort::check(api.GetDimensionsCount(tensor, &rank)));
    }
    return rank == 0 ? 0 : 1;
}

// A float tensor's shape and values, as the runtime returned them.
struct Tensor {
    std::vector<std::int64_t> shape;
    // Points into the OrtValue the tensor was read from and is valid only while that value lives.
    const float* data = nullptr;
};

std::expected<Tensor, std::string> read_tensor(OrtValue* value, std::string_view name) {
    const OrtApi& api = ort::api();
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    TRY(ort::check(api.GetTensorTypeAndShape(value, &raw_info)));
    const ort::TensorInfo info(raw_info);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t rank = 0;
    TRY(ort::check(api.GetTensorElementType(info.get(), &type)));
    // Checked before the data is cast to float below; the cast itself would accept any element
    // type.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return std::unexpected(fmt::format("Output {} is not a tensor of 32-bit floats", name));
    }
    TRY(ort::check(api.GetDimensionsCount(info.get(), &rank)));
    // Sized to the rank so that GetDimensions can fill it in place; a scalar gives an empty shape.
    Tensor tensor{.shape = std::vector<std::int64_t>(rank)};
    TRY(ort::check(api.GetDimensions(info.get(), tensor.shape.data(), rank)));
    void* data = nullptr;
    TRY(ort::check(api.GetTensorMutableData(value, &data)));
    tensor.data = static_cast<const float*>(data);
    return tensor;
}

std::expected<Tensor, std::string> read_state(OrtValue* value, std::string_view name) {
    auto tensor = read_tensor(value, name);
    // Guarantees the 128 values that `run` copies out. A [2, 1, 32] tensor holds only 64, and
    // copying from it would read past its end.
    if (tensor && !std::ranges::equal(tensor->shape, kStateShape)) {
        return std::unexpected(fmt::format("Unsupported shape of {}: [{}], expected [{}]", name,
                                           fmt::join(tensor->shape, ", "), fmt::join(kStateShape, ", ")));
    }
    return tensor;
}

}  // namespace

// What a detector keeps between chunks and detections. It sits behind a pointer, so moving a
// Silero leaves the states at their address, and the empty braces give a new model its zero state.
struct Silero::Model {
    ort::Session session;
    State h{};
    State c{};
    ort::MemoryInfo memory;
    std::vector<std::string> output_names;
    // Either 0 or 1: how many dimensions of `kSampleRateShape` the "sr" tensor gets.
    std::size_t sample_rate_rank = 0;

    // Runs one chunk, moves the states on and returns the chunk's speech
    // probability.
    std::expected<float, std::string> run(std::array<float, kChunkSamples>& chunk);
};

// Wraps the chunk, the rate and both states as input tensors, runs the session, takes the outputs
// by name and writes the new states back into `h` and `c`. The chunk must already be filled up to
// 480 samples.
std::expected<float, std::string> Silero::Model::run(std::array<float, kChunkSamples>& chunk) {
    const OrtApi& api = ort::api();
    constexpr std::array<std::int64_t, 2> kChunkShape{1, static_cast<std::int64_t>(kChunkSamples)};
    constexpr std::array<std::int64_t, 1> kSampleRateShape{1};
    // Declared before `inputs` because a tensor wraps it; locals are destroyed in reverse order,
    // so the value outlives its tensor.
    std::int64_t sample_rate = kSampleRate;
    std::array<ort::Value, kInputNames.size()> inputs;
    // Creates a tensor over the caller's memory without copying. `out` takes whatever was created,
    // which is null after a failure.
    const auto tensor = [&](ort::Value& out, void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                            ONNXTensorElementDataType type) {
        OrtValue* value = nullptr;
        auto done = ort::check(api.CreateTensorWithDataAsOrtValue(memory.get(), data, bytes, shape.data(),
                                                                   shape.size(), type, &value));
        out.reset(value);
        return done;
    };
    // All four tensors are created, in the order written, before the loop looks at the first
    // result.
    for (auto done : {
             tensor(inputs[0], chunk.data(), sizeof(chunk), kChunkShape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
             tensor(inputs[1], &sample_rate, sizeof(sample_rate),
                    std::span(kSampleRateShape).first(sample_rate_rank), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64),
             tensor(inputs[2], h.data(), sizeof(h), kStateShape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
             tensor(inputs[3], c.data(), sizeof(c), kStateShape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
         }) {
        if (!done) {
            return std::unexpected(done.error());
        }
    }

    std::array<const OrtValue*, kInputNames.size()> input_values{};
    std::ranges::transform(inputs, input_values.begin(), [](const ort::Value& value) { return value.get(); });
    std::vector<const char*> names;
    std::ranges::transform(output_names, std::back_inserter(names), &std::string::c_str);
    // Null entries make the runtime allocate the outputs itself.
    std::vector<OrtValue*> raw_outputs(names.size(), nullptr);
    auto ran = ort::check(api.Run(session.get(), nullptr, kInputNames.data(), input_values.data(), inputs.size(),
                                  names.data(), names.size(), raw_outputs.data()));
    std::vector<ort::Value> outputs;
    // Ownership is taken before the result of the run is looked at, so outputs are released on
    // every return. Null entries do no harm, as a unique_ptr does not call its deleter for them.
    for (OrtValue* value : raw_outputs) {
        outputs.emplace_back(value);
    }
    if (!ran) {
        return std::unexpected(ran.error());
    }
    // Finds an output by name, since models may list theirs in any order; null means the model has
    // no such output.
    const auto output = [&](std::string_view name) -> OrtValue* {
        const auto found = std::ranges::find(output_names, name);
        return found == output_names.end() ? nullptr : outputs[static_cast<std::size_t>(found - output_names.begin())].get();
    };

    OrtValue* hn = output("hn");
    if (hn == nullptr) {
        return std::unexpected("Failed to get hn");
    }
    OrtValue* cn = output("cn");
    if (cn == nullptr) {
        return std::unexpected("Failed to get cn");
    }
    // Both states are read and checked before either is copied, so a bad "cn" cannot leave a new
    // `h` beside an old `c`.
    const auto next_h = TRY(read_state(hn, "hn"));
    const auto next_c = TRY(read_state(cn, "cn"));
    // The copy is needed because the output tensors are released when this function returns, while
    // the next run reads `h` and `c`.
    std::copy_n(next_h.data, kStateValues, h.begin());
    std::copy_n(next_c.data, kStateValues, c.begin());

    OrtValue* probability = output("output");
    if (probability == nullptr) {
        return std::unexpected("Failed to get output");
    }
    const auto read = TRY(read_tensor(probability, "output"));
    // With two dimensions of at least 1 there is a first value to return: [1, 1] passes, [1] and
    // [1, 0] are refused.
    if (read.shape.size() != 2 || read.shape[0] < 1 || read.shape[1] < 1) {
        return std::unexpected(
            fmt::format("Unsupported shape of output: [{}], expected two dimensions", fmt::join(read.shape, ", ")));
    }
    return read.data[0];
}

Silero::Silero(std::unique_ptr<Model> model) : model_(std::move(model)) {}
// The moves and the destructor are defaulted here and not in the header, because destroying a
// unique_ptr needs the complete `Model`.
Silero::Silero(Silero&&) noexcept = default;
Silero& Silero::operator=(Silero&&) noexcept = default;
Silero::~Silero() = default;

// Checks the path first, so a missing file gets its own message without setting up the runtime.
// Each runtime object goes to an owner once it is created, so an early return releases what exists
// so far.
std::expected<Silero, SileroError> Silero::create(std::string_view model_path) {
    std::error_code lookup;
    // The overload with an error code does not throw when the lookup itself fails; such a path
    // counts as missing.
    if (!std::filesystem::exists(std::filesystem::path(model_path), lookup)) {
        return std::unexpected(error(fmt::format("Model path does not exist: {}", model_path)));
    }
    const auto runtime = ort::runtime();
    if (!runtime) {
        return std::unexpected(error(runtime.error()));
    }
    const OrtApi& api = *runtime->api;

    OrtSessionOptions* raw_options = nullptr;
    if (auto done = ort::check(api.CreateSessionOptions(&raw_options)); !done) {
        return std::unexpected(error(done.error()));
    }
    const ort::SessionOptions options(raw_options);
    for (OrtStatus* status : {api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL),
                              api.SetIntraOpNumThreads(options.get(), 1), api.SetInterOpNumThreads(options.get(), 1)}) {
        if (auto done = ort::check(status); !done) {
            return std::unexpected(error(done.error()));
        }
    }

    auto model = std::make_unique<Model>();
    OrtSession* session = nullptr;
    // A string_view need not end in a zero byte, which the C API expects of a path.
    const std::string path(model_path);
    if (auto done = ort::check(api.CreateSession(runtime->env, path.c_str(), options.get(), &session)); !done) {
        return std::unexpected(error(done.error()));
    }
    model->session.reset(session);
    OrtMemoryInfo* memory = nullptr;
    if (auto done = ort::check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)); !done) {
        return std::unexpected(error(done.error()));
    }
    model->memory.reset(memory);
    auto names = output_names(session);
    if (!names) {
        return std::unexpected(error(names.error()));
    }
    model->output_names = std::move(*names);
    const auto rank = sample_rate_rank(session);
    if (!rank) {
        return std::unexpected(error(rank.error()));
    }
    model->sample_rate_rank = *rank;
    return Silero(std::move(model));
}

// Keeps at most one open segment in `speech`: a speech chunk opens or extends it, a silent one
// closes it. Empty input runs no chunk, so it yields no segments and leaves the recurrent state
// alone.
std::expected<SpeechSegments, SileroError> Silero::speech_segments(std::span<const float> samples) {
    SpeechSegments result{.duration = static_cast<double>(samples.size()) / static_cast<double>(kSampleRate)};
    const auto fixed = [](double seconds) { return quorel_interval_utils::fixed_from_secs(seconds).value_or(0); };
    std::optional<std::pair<std::int64_t, std::int64_t>> speech;
    std::array<float, kChunkSamples> chunk{};
    // `index` counts the chunks that `offset` steps through: 961 samples make three chunks, the
    // last with a single sample.
    for (std::size_t offset = 0, index = 0; offset < samples.size(); offset += kChunkSamples, ++index) {
        const std::size_t taken = std::min(kChunkSamples, samples.size() - offset);
        // The buffer is reused, so without this a short last chunk would keep samples of the chunk
        // before it.
        chunk.fill(0.0f);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(offset), taken, chunk.begin());
        const auto probability = model_->run(chunk);
        if (!probability) {
            return std::unexpected(error(probability.error()));
        }
        // Computed from the index and not summed up, so rounding errors do not build up over a
        // long signal. Chunk 3 starts at 3 * 480 / 16000 = 0.09 s and ends at 0.12 s, which gives
        // (900, 1200).
        const double start = static_cast<double>(index) * static_cast<double>(kChunkSamples) / kSampleRate;
        const double end = start + 0.03;
        if (*probability > kSpeechThreshold) {
            if (!speech) {
                speech.emplace(fixed(start), fixed(end));
            } else {
                // Only the end moves: speech in chunks 0 to 2 grows from (0, 300) to (0, 600) and
                // (0, 900).
                speech->second = fixed(end);
            }
        } else if (speech) {
            result.segments.push_back(*speech);
            speech.reset();
        }
    }
    // Speech that lasts to the end of the signal has no silent chunk after it to close its
    // segment.
    if (speech) {
        result.segments.push_back(*speech);
    }
    return result;
}

}  // namespace quorel_vad
