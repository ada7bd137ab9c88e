#pragma once

// The source actors of `quorel-actor-sim --capture`: the source-detect,
// permission and source-preview actors, and the tool's ops that drive them.
// A unit of its own, apart from the rest of the tool.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_json/value.hpp"

namespace quorel::ipc {
class IpcManager;
}
namespace quorel::process::main::runtime::actors::task {
class TaskActor;
}
namespace quorel::process::main::runtime::actors::local_capture {
class LocalCaptureActorHandle;
}
namespace quorel::process::main::runtime::actors::window {
class WindowActorHandle;
}

namespace quorel::tool::actor_sim::sources {

class SourceActors;

struct SourceInputs {
    const quorel::ipc::IpcManager& ipc;
    const process::main::runtime::actors::task::TaskActor& tasks;
    const process::main::runtime::actors::CommandSender& commands;
    const process::main::runtime::actors::local_capture::LocalCaptureActorHandle& capture;
    const process::main::runtime::actors::window::WindowActorHandle& window;
};

// Starts the three actors; the services are processes of the tool itself.
std::shared_ptr<SourceActors> spawn(const quorel_async::Executor& executor, SourceInputs inputs);

// `hard_refresh`, `permissions_refresh`, `permission_request`,
// `preview_register`, `preview_unregister` and `window_closed`.
bool is_source_op(std::string_view op);

// The op's answer line: "reply …" or "error …".
boost::asio::awaitable<std::string> request(const SourceActors& actors, std::string op,
                                            const quorel_json::JsonObject& object);

}  // namespace quorel::tool::actor_sim::sources
