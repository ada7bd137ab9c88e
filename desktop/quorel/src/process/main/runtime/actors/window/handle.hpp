/*
 * Defines the messages that travel to and from one window actor. Requests are alternatives of one
 * variant, so a single queue carries them all; a request that needs an answer holds a oneshot
 * sender, through which the answer comes back. Events travel the other way as a second variant,
 * through a broadcast that can have several subscribers. spawn takes the inputs and returns the
 * handle, and an invisibility lock acquired through a handle keeps a handle of its own, so that it
 * can still send the release later.
 */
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

#include <boost/asio/awaitable.hpp>

#include "process/main/runtime/actors/command/channel.hpp"
#include "process/main/runtime/actors/request.hpp"
#include "quorel_async/broadcast.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/oneshot.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_window/handle.hpp"

namespace quorel_store_core {
// A forward declaration is enough here, because a shared_ptr member may name an incomplete type.
class StoreManager;
}

namespace quorel::process::main::runtime::actors::window {

inline constexpr std::size_t kRequestCapacity = 8;
// Counts events, not bytes: a subscriber that reads too slowly can fall behind the broadcast and
// miss some, so it has to expect a lag as well as events.
inline constexpr std::size_t kEventCapacity = 32;

namespace request {
struct Exit {};
struct OpenRecorderWindow {
    bool floating = false;
    quorel_async::oneshot::Sender<std::uint32_t> reply;
};
struct CloseRecorderWindow {};
struct ActivateMainWindow {};
struct AcquireMainWindowInvisibilityLock {
    // monostate carries no data: the arrival of the reply is the whole answer.
    quorel_async::oneshot::Sender<std::monostate> reply;
};
struct ReleaseMainWindowInvisibilityLock {};
struct OpenTeleprompterWindow {
    quorel_async::oneshot::Sender<std::uint32_t> reply;
};
struct CloseTeleprompterWindow {};
struct SetTeleprompterTransparency {
    // nullopt is a request of its own and differs from 0.0, so keep the two apart when passing the
    // value on.
    std::optional<double> transparency;
};
struct OpenDevtools {};
}  // namespace request

using WindowActorRequest =
    std::variant<request::Exit, request::OpenRecorderWindow, request::CloseRecorderWindow, request::ActivateMainWindow,
                 request::AcquireMainWindowInvisibilityLock, request::ReleaseMainWindowInvisibilityLock,
                 request::OpenTeleprompterWindow, request::CloseTeleprompterWindow,
                 request::SetTeleprompterTransparency, request::OpenDevtools>;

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

// Declared ahead because the two classes need each other: the handle's acquire method names the
// lock in its return type, while the lock stores a handle by value and so has to be defined after
// it.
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

    // The Exit request has no reply field, so the result can speak only for the sending, not for
    // the actor having finished. The same holds for the other methods that return a SendResult.
    boost::asio::awaitable<SendResult> exit() const;
    // The recorder window's id; fails when the actor is gone or drops the reply.
    boost::asio::awaitable<std::expected<std::uint32_t, std::string>> open_recorder_window(bool floating) const;
    boost::asio::awaitable<SendResult> close_recorder_window() const;
    boost::asio::awaitable<SendResult> activate_main_window() const;
    boost::asio::awaitable<std::expected<MainWindowInvisibilityLock, std::string>>
    acquire_main_window_invisibility_lock() const;
    // The request names no lock, so the actor cannot tell from it which holder is releasing.
    boost::asio::awaitable<SendResult> release_main_window_invisibility_lock() const;
    boost::asio::awaitable<std::expected<std::uint32_t, std::string>> open_teleprompter_window() const;
    boost::asio::awaitable<SendResult> close_teleprompter_window() const;
    boost::asio::awaitable<SendResult> set_teleprompter_transparency(std::optional<double> transparency) const;
    boost::asio::awaitable<SendResult> open_devtools() const;

    quorel_async::broadcast::Receiver<WindowActorEvent> subscribe() const { return events_.subscribe(); }

    // The accessors return references into this handle: copy what has to outlive it.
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
    // Moving leaves held_ null in the source, so only the destination still has the executor and
    // handle for a release. The unique_ptr also rules out copies, which would otherwise release
    // one acquisition twice.
    MainWindowInvisibilityLock(MainWindowInvisibilityLock&&) noexcept = default;
    MainWindowInvisibilityLock& operator=(MainWindowInvisibilityLock&&) noexcept = default;
    ~MainWindowInvisibilityLock();

private:
    // Both parts are needed to send the release from a destructor, which cannot await: the
    // executor to run the task on and the handle to send through.
    struct Held {
        quorel_async::Executor executor;
        WindowActorHandle window;
    };
    // Null once the lock has been moved from.
    std::unique_ptr<Held> held_;
};

using WindowManagerHandle = quorel_window::handle::WindowManagerHandle;

struct WindowInputs {
    WindowManagerHandle window_manager;
    CommandSender commands;
    std::shared_ptr<quorel_store_core::StoreManager> store;
    bool startup_flag = false;
};

// Starts the actor on `executor`; never fails.
WindowActorHandle spawn(const quorel_async::Executor& executor, WindowInputs inputs);

}  // namespace quorel::process::main::runtime::actors::window
