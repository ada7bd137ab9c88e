#pragma once

// What the window manager tells the rest of the program, on two broadcasts:
// manager events (windows closing, moving, menu clicks, ...) and page IPC
// events (the commands that pages post). Both are free of the toolkit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorel_async/broadcast.hpp"

namespace quorel_store {
struct GenericCommand;
}

namespace quorel_window {

inline constexpr std::size_t kManagerEventCapacity = 128;
inline constexpr std::size_t kIpcEventCapacity = 128;

namespace manager_event {
struct OpenFileRequested {
    std::filesystem::path path;
};
struct DeepLinkRequested {
    std::string url;
};
// The user asked to close the window; nothing has been closed.
struct CloseWindowRequested {
    std::uint32_t window_id = 0;
};
// Shared: the broadcast copies the event for every subscriber.
struct CriticalError {
    std::shared_ptr<const std::string> message;
};
struct MenuClicked {
    std::string item_id;
};
// Top-left of the window frame, physical pixels.
struct WindowMoved {
    std::uint32_t window_id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};
// Client area, physical pixels.
struct WindowResized {
    std::uint32_t window_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct WindowVisibilityChanged {
    std::uint32_t window_id = 0;
    bool visible = false;
};
struct WindowClosed {
    std::uint32_t window_id = 0;
};
// The window's page found a gap in its copy of the store.
struct StaleSnapshot {
    std::uint32_t window_id = 0;
};
}  // namespace manager_event

struct ManagerEvent {
    std::variant<manager_event::OpenFileRequested, manager_event::DeepLinkRequested,
                 manager_event::CloseWindowRequested, manager_event::CriticalError, manager_event::MenuClicked,
                 manager_event::WindowMoved, manager_event::WindowResized, manager_event::WindowVisibilityChanged,
                 manager_event::WindowClosed, manager_event::StaleSnapshot>
        value;
};

// The bare variant name, such as "WindowClosed".
std::string_view name(const ManagerEvent& event);

// One command a page posted. The command is shared read-only between the
// broadcast's subscribers; the window id is always the sending window's.
struct IpcEvent {
    std::shared_ptr<const quorel_store::GenericCommand> command;
    std::optional<std::uint32_t> window_id;
};

using ManagerEventSender = quorel_async::broadcast::Sender<ManagerEvent>;
using ManagerEventReceiver = quorel_async::broadcast::Receiver<ManagerEvent>;
using IpcEventSender = quorel_async::broadcast::Sender<IpcEvent>;
using IpcEventReceiver = quorel_async::broadcast::Receiver<IpcEvent>;

namespace manager {
// Broadcasts the event; with no subscriber it is lost, logged as "Unable to
// send manager event: channel closed".
void send_event(const ManagerEventSender& events, ManagerEvent event);
}  // namespace manager

}  // namespace quorel_window
