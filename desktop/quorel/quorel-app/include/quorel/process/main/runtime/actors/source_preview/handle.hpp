#pragma once

// The source-preview actor's handle and constructor: the capture previews
// shown in the pages, registered per window and tag.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/local_capture/handle.hpp"
#include "quorel/process/main/runtime/actors/window/handle.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::source_preview {

inline constexpr std::size_t kRequestCapacity = 100;

struct PreviewTarget {
    std::string tag;
    std::uint32_t window_id = 0;
};

namespace request {
struct Register {
    PreviewTarget target;
    std::vector<quorel_store::SourceSpec> sources;
};
struct Unregister {
    PreviewTarget target;
    std::vector<std::string> sources;
};
}  // namespace request

using SourcePreviewActorRequest = std::variant<request::Register, request::Unregister>;

class SourcePreviewActorHandle {
public:
    explicit SourcePreviewActorHandle(quorel_async::mpsc::Sender<SourcePreviewActorRequest> requests)
        : requests_(std::move(requests)) {}

    const quorel_async::mpsc::Sender<SourcePreviewActorRequest>& requests() const { return requests_; }

private:
    quorel_async::mpsc::Sender<SourcePreviewActorRequest> requests_;
};

struct SourcePreviewInputs {
    // Released at once.
    CommandSender commands;
    local_capture::LocalCaptureActorHandle local_capture;
    window::WindowActorHandle window;
};

// Starts the actor on `executor`; never fails. The window actor must exist
// first: the loop subscribes to its events here.
SourcePreviewActorHandle spawn(const quorel_async::Executor& executor, SourcePreviewInputs inputs);

}  // namespace quorel::process::main::runtime::actors::source_preview

// Sent to by the runtime, the handlers and the tests: the channel's code
// compiles once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::source_preview::SourcePreviewActorRequest);
