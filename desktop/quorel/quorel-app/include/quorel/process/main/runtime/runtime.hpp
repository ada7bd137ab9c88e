#pragma once

// The actor runtime of the main process: on the thread "main-runtime" it
// starts the IPC manager, the consumer pool and the actors in their fixed
// order, the resource handlers and the main window; turns the command line
// into start-up commands; then waits for the shutdown token and stops the
// four actors that take part in the stop phase.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/actor.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/shutdown.hpp"
#include "quorel/process/main/ui_target.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_window/handle.hpp"
#include "quorel_window/resource.hpp"

namespace quorel_async {
class Runtime;
}

namespace quorel_store {
enum class ActiveProjectTool : std::uint8_t;
}

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime {

inline constexpr std::string_view kRuntimeTarget = "quorel::process::main::runtime";

inline constexpr std::chrono::seconds kPreviewFirstTakeTimeout{3};
inline constexpr std::chrono::seconds kWhisperPreloadDelay{5};

// Ways in for tests and the headless mode; the windowed program sets none.
struct RuntimeHooks {
    // Asked before each actor's constructor with the actor's name
    // ("recording"); an error fails that constructor.
    std::function<std::expected<void, std::string>(std::string_view actor)> before_actor;
    // Given to the command actor.
    actors::command::CommandObserver command_observer;
};

struct RuntimeArgs {
    quorel_window::handle::WindowManagerHandle window_manager;
    UiTarget ui_target = UiTarget::Bundled;
    std::shared_ptr<quorel_store_core::StoreManager> store;
    quorel_window::resource::ResourceManagerHandle resources;
    std::optional<std::string> template_;
    std::optional<std::string> project_path;
    std::optional<std::string> deep_link;
    std::optional<std::string> tool;
    bool create_if_not_exist = false;
    // Reaches the runtime and does nothing.
    bool recorder = false;
    bool preview_first_take = false;
    actors::CommandSender command_sender;
    actors::CommandReceiver command_receiver;
    quorel_async::CancellationToken shutdown;
    RuntimeHooks hooks;
    // Set at shutdown when open projects still hold changes that were not
    // saved (and the user did not choose to lose them): the process then
    // ends with a failure status.
    std::shared_ptr<std::atomic<bool>> unsaved_at_exit;
};

// Start-up, the wait for the shutdown token and the stop phase. Fails with
// the first error of start-up (the step's message with its cause) or of the
// stop phase.
boost::asio::awaitable<std::expected<void, RuntimeError>> run(const quorel_async::Runtime& runtime,
                                                              RuntimeArgs args);

// Drives `run` on `runtime` from the calling thread; its error ends the
// thread with the fatal error "unable to initialize runtime: " and the error.
void start(quorel_async::Runtime& runtime, RuntimeArgs args);

// "script", "record" or "edit", exactly; anything else is none.
std::optional<quorel_store::ActiveProjectTool> parse_tool(std::string_view text);

// Waits up to 3 s for the project on screen to show a scene with a take,
// then opens that take's preview dialog.
boost::asio::awaitable<void> preview_first_take(std::shared_ptr<quorel_store_core::StoreManager> store,
                                                actors::CommandSender commands);

}  // namespace quorel::process::main::runtime
