#pragma once

// The messages pages post through `window.ipc.postMessage`: application
// commands (type "ipc"), broadcast as page IPC events, and window controls
// (type "control"), posted to the window manager as requests for the sending
// window. Nothing goes back to the page; a message that cannot be read is
// logged and dropped.

#include <cstdint>
#include <string_view>

#include "quorel_window/events.hpp"
#include "quorel_window/handle.hpp"

namespace quorel_window::ipc {

inline constexpr std::string_view kIpcTarget = "quorel_window::ipc";

// What each window's message hook holds.
struct IpcSink {
    handle::EventLoopProxy proxy;
    IpcEventSender ipc_events;
};

// Runs on the window manager's thread and never waits: a control takes effect
// once the current loop callback has returned.
void handle_request(const IpcSink& sink, std::uint32_t window_id, std::string_view body);

}  // namespace quorel_window::ipc
