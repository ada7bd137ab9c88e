#pragma once

// ONNX Runtime through its C API function table: the process-wide
// environment, owners for the runtime's objects and its status as an error
// text. The program is built against one version of the header and runs
// with the library found beside it, so the table is asked for by the
// header's API version and a library that does not offer it is refused.

#include <onnxruntime_c_api.h>

#include <expected>
#include <memory>
#include <string>

namespace quorel_vad::onnx_runtime {

struct Runtime {
    const OrtApi* api = nullptr;
    // Logs at warning level and above into the process's log.
    OrtEnv* env = nullptr;
};

// Set up on first use and kept for the life of the process; a failure is
// kept too, and every call answers with it.
std::expected<Runtime, std::string> runtime();

// The function table; only for code that holds an object of the runtime,
// which exists only once `runtime()` succeeded.
const OrtApi& api();

// The message of a failed call, releasing the status; nothing for success.
std::expected<void, std::string> check(OrtStatus* status);

template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* object) const {
        (api().*Release)(object);
    }
};

template <typename T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

using SessionOptions = Owned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using Session = Owned<OrtSession, &OrtApi::ReleaseSession>;
using MemoryInfo = Owned<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using Value = Owned<OrtValue, &OrtApi::ReleaseValue>;
using TypeInfo = Owned<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>;
using TensorInfo = Owned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

}  // namespace quorel_vad::onnx_runtime
