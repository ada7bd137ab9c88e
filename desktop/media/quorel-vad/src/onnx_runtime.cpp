/*
 * Loads the ONNX Runtime function table once, creates the environment and turns the runtime's
 * statuses into error texts. `runtime()` drives the setup, and the table it finds is shared
 * through `g_api`, which `api()`, `check` and the owners' releasers read. Setup therefore has to
 * come before any of them handles a runtime object or a failed status. The runtime's own messages
 * go to the process log through a callback.
 */
#include "quorel_vad/onnx_runtime.hpp"

#include <fmt/format.h>

#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"

namespace quorel_vad::onnx_runtime {
namespace {

constexpr std::string_view kTarget = "quorel_vad::onnx_runtime";

const OrtApi* g_api = nullptr;

void log_message(void* /*param*/, OrtLoggingLevel severity, const char* category, const char* /*logid*/,
                 const char* /*code_location*/, const char* message) {
    // Error and fatal messages keep this level, as would a severity the switch does not list.
    quorel_log::Level level = quorel_log::Level::Error;
    switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
        level = quorel_log::Level::Trace;
        break;
    case ORT_LOGGING_LEVEL_INFO:
        level = quorel_log::Level::Info;
        break;
    case ORT_LOGGING_LEVEL_WARNING:
        level = quorel_log::Level::Warn;
        break;
    case ORT_LOGGING_LEVEL_ERROR:
    case ORT_LOGGING_LEVEL_FATAL:
        break;
    }
    quorel_log::log(level, kTarget, "{}: {}", category, message);
}

std::expected<Runtime, std::string> create_runtime() {
    const OrtApiBase* base = OrtGetApiBase();
    const OrtApi* api = base->GetApi(ORT_API_VERSION);
    if (api == nullptr) {
        return std::unexpected(fmt::format("ONNX Runtime {} does not offer API version {}, which this program was built for",
                                           base->GetVersionString(), ORT_API_VERSION));
    }
    // Must be set before the environment is created: if that fails, `check` reads the message
    // through `api()`, which panics while this is null.
    g_api = api;
    Runtime runtime{.api = api};
    if (auto created = check(api->CreateEnvWithCustomLogger(log_message, nullptr, ORT_LOGGING_LEVEL_WARNING, "quorel",
                                                             &runtime.env));
        !created) {
        return std::unexpected(fmt::format("Could not set up ONNX Runtime {}: {}", base->GetVersionString(),
                                           created.error()));
    }
    quorel_log::debug(kTarget, "ONNX Runtime {} set up", base->GetVersionString());
    return runtime;
}

}  // namespace

std::expected<Runtime, std::string> runtime() {
    // A function-local static is initialised once, even when several threads arrive together; the
    // others wait for the result.
    static const std::expected<Runtime, std::string> instance = create_runtime();
    return instance;
}

const OrtApi& api() {
    if (g_api == nullptr) {
        quorel_panic::panic("ONNX Runtime used before it was set up");
    }
    return *g_api;
}

std::expected<void, std::string> check(OrtStatus* status) {
    if (status == nullptr) {
        return {};
    }
    // Copied into a string first, because the text belongs to the status and goes away with it.
    std::string message = api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    return std::unexpected(std::move(message));
}

}  // namespace quorel_vad::onnx_runtime
