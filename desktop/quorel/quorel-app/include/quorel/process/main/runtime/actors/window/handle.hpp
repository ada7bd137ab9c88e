#pragma once

// The window actor's handle and constructor. The handle is what every other
// part holds to reach the windows: requests on a bounded channel, the window
// event broadcast to subscribe to, and the two tokens the runtime stops the
// actor with.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel/process/main/ui_target.hpp"
#include "quorel_async/broadcast.hpp"
#include "quorel_async/broadcast_instances.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/oneshot.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_window/handle.hpp"

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::window {

using quorel::process::main::UiTarget;

inline constexpr std::size_t kRequestCapacity = 8;
inline constexpr std::size_t kEventCapacity = 32;

namespace request {
// The reply of a creation closes without an id when the window already
// exists (main and recorder windows) or the actor failed.
struct CreateMainWindow {
    quorel_async::oneshot::Sender<std::uint32_t> reply;
};
struct ActivateMainWindow {};
struct CreateRecorderWindow {
    bool floating = false;
    quorel_async::oneshot::Sender<std::uint32_t> reply;
};
struct CloseRecorderWindows {};
struct CreateTeleprompterWindow {
    quorel_async::oneshot::Sender<std::uint32_t> reply;
};
struct CloseTeleprompterWindow {};
struct SetTeleprompterTransparency {
    std::optional<double> transparency;
};
struct Exit {};
struct OpenDevtools {};
struct PushFrames {
    std::vector<quorel_window::handle::ChannelFrame> frames;
};
struct AudioStats {
    std::uint32_t window = 0;
    float peak = 0;
    std::string source_id;
};
struct UpdateAppMenu {
    quorel_window::menu::WindowMenu menu;
};
struct ShowContextMenu {
    std::uint32_t window = 0;
    quorel_window::menu::WindowMenu menu;
};
struct ShowAppMenu {
    std::uint32_t window = 0;
};
struct AcquireMainWindowInvisibilityLock {
    quorel_async::oneshot::Sender<std::monostate> reply;
};
struct ReleaseMainWindowInvisibilityLock {};
}  // namespace request

using WindowActorRequest =
    std::variant<request::CreateMainWindow, request::ActivateMainWindow, request::CreateRecorderWindow,
                 request::CloseRecorderWindows, request::CreateTeleprompterWindow, request::CloseTeleprompterWindow,
                 request::SetTeleprompterTransparency, request::Exit, request::OpenDevtools, request::PushFrames,
                 request::AudioStats, request::UpdateAppMenu, request::ShowContextMenu, request::ShowAppMenu,
                 request::AcquireMainWindowInvisibilityLock, request::ReleaseMainWindowInvisibilityLock>;

namespace event {
struct MenuItemClicked {
    std::string item_id;
};
struct WindowClosed {
    std::uint32_t window_id = 0;
};
struct StaleSnapshot {
    std::uint32_t window_id = 0;
};
}  // namespace event

using WindowActorEvent = std::variant<event::MenuItemClicked, event::WindowClosed, event::StaleSnapshot>;

class MainWindowInvisibilityLock;

class WindowActorHandle {
public:
    WindowActorHandle(quorel_async::mpsc::Sender<WindowActorRequest> requests,
                      quorel_async::broadcast::Sender<WindowActorEvent> events, quorel_async::CancellationToken stop,
                      quorel_async::CancellationToken stopped)
        : requests_(std::move(requests)),
          events_(std::move(events)),
          stop_(std::move(stop)),
          stopped_(std::move(stopped)) {}

    // The main window's id; fails when the actor is gone or drops the reply
    // (the main window already exists).
    boost::asio::awaitable<std::expected<std::uint32_t, std::string>> create_main_window() const;
    boost::asio::awaitable<SendResult> exit() const;
    // The recorder window's id; fails when the actor is gone or drops the reply.
    boost::asio::awaitable<std::expected<std::uint32_t, std::string>> open_recorder_window(bool floating) const;
    boost::asio::awaitable<SendResult> close_recorder_window() const;
    boost::asio::awaitable<SendResult> activate_main_window() const;
    boost::asio::awaitable<std::expected<MainWindowInvisibilityLock, std::string>>
    acquire_main_window_invisibility_lock() const;
    boost::asio::awaitable<SendResult> release_main_window_invisibility_lock() const;
    boost::asio::awaitable<std::expected<std::uint32_t, std::string>> open_teleprompter_window() const;
    boost::asio::awaitable<SendResult> close_teleprompter_window() const;
    boost::asio::awaitable<SendResult> set_teleprompter_transparency(std::optional<double> transparency) const;
    boost::asio::awaitable<SendResult> open_devtools() const;
    // Never waits: with the channel full the frames are dropped (the next
    // ones replace them) and the push succeeds; fails only once the actor has
    // ended ("window actor request channel closed").
    std::expected<void, std::string> try_push_frames(std::vector<quorel_window::handle::ChannelFrame> frames) const;
    boost::asio::awaitable<SendResult> audio_stats(std::uint32_t window, float peak, std::string source_id) const;
    boost::asio::awaitable<SendResult> update_app_menu(quorel_window::menu::WindowMenu menu) const;
    boost::asio::awaitable<SendResult> show_context_menu(std::uint32_t window,
                                                         quorel_window::menu::WindowMenu menu) const;
    boost::asio::awaitable<SendResult> show_app_menu(std::uint32_t window) const;

    quorel_async::broadcast::Receiver<WindowActorEvent> subscribe() const { return events_.subscribe(); }

    const quorel_async::mpsc::Sender<WindowActorRequest>& requests() const { return requests_; }
    const quorel_async::broadcast::Sender<WindowActorEvent>& events() const { return events_; }
    const quorel_async::CancellationToken& stop_token() const { return stop_; }
    const quorel_async::CancellationToken& stopped_token() const { return stopped_; }

private:
    quorel_async::mpsc::Sender<WindowActorRequest> requests_;
    quorel_async::broadcast::Sender<WindowActorEvent> events_;
    quorel_async::CancellationToken stop_;
    quorel_async::CancellationToken stopped_;
};

// While held, the main window stays hidden. Dropping it sends the release
// from a task of its own, so dropping never waits.
class MainWindowInvisibilityLock {
public:
    MainWindowInvisibilityLock(quorel_async::Executor executor, WindowActorHandle window);
    MainWindowInvisibilityLock(MainWindowInvisibilityLock&&) noexcept = default;
    MainWindowInvisibilityLock& operator=(MainWindowInvisibilityLock&&) noexcept = default;
    ~MainWindowInvisibilityLock();

private:
    struct Held {
        quorel_async::Executor executor;
        WindowActorHandle window;
    };
    std::unique_ptr<Held> held_;
};

using WindowManagerHandle = quorel_window::handle::WindowManagerHandle;

struct WindowInputs {
    WindowManagerHandle window_manager;
    CommandSender commands;
    std::shared_ptr<quorel_store_core::StoreManager> store;
    // What every window loads, resolved at each creation.
    UiTarget ui_target = UiTarget::Bundled;
    // Developer tools only: the folder a `Bundled` target loads instead of
    // the one beside the executable.
    std::optional<std::string> bundled_ui_folder;
};

// Starts the actor on `executor`; never fails. It subscribes to the window
// manager's broadcasts before returning, so no event sent afterwards is
// missed.
WindowActorHandle spawn(const quorel_async::Executor& executor, WindowInputs inputs);

}  // namespace quorel::process::main::runtime::actors::window

// Sent to and received from by the runtime, the handlers and the tests: the
// channels' code compiles once, beside the actor that makes them.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::window::WindowActorRequest);
QUOREL_BROADCAST_EXTERN(quorel::process::main::runtime::actors::window::WindowActorEvent);
