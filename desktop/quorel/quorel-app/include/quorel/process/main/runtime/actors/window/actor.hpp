#pragma once

// The window actor's parts that stand on the window manager's handle: the
// records of the four application windows, the main window's visibility,
// each kind's window options, and window creation with its per-window store
// forwarder. The actor's loop owns the state; everything here runs inside
// it, except the forwarders, which run beside it.
//
// Included by the window actor's sources, its tests and its developer tool:
// it brings the store model and the window manager's handle.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/window/handle.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_window/window_options.hpp"

namespace quorel::process::main::runtime::actors::window {

inline constexpr std::string_view kWindowTarget = "quorel::process::main::runtime::actors::window";

// What the actor last heard of one window. Position and size stay 0 until the
// window manager reports them.
struct WindowRecord {
    std::uint32_t id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool visible = true;
};

struct WindowRecords {
    std::optional<WindowRecord> main;
    std::optional<WindowRecord> floating_recorder;
    std::optional<WindowRecord> full_recorder;
    std::optional<WindowRecord> teleprompter;
    std::uint32_t invisibility_locks = 0;
};

// Hides the main window while the floating recorder (or, without one, the
// full recorder) is visible or a lock is held; shows and activates it when
// neither holds. Posts nothing while no main window exists, and nothing when
// the main window already is as it should be.
void update_main_window_visibility(const WindowRecords& records, const WindowManagerHandle& window_manager);

enum class WindowKind { Main, FloatingRecorder, FullRecorder, Teleprompter };

// The window manager's defaults with the kind's page root, sizes, placement
// and style; every kind loads `source`, has no title and is kept out of
// screen captures. `transparency` is the teleprompter's only.
quorel_window::window::WindowOptions window_options(WindowKind kind, quorel_window::window::WindowSource source,
                                                    std::optional<quorel_window::window::WindowPosition> position,
                                                    std::optional<double> transparency = std::nullopt);

// What window creation needs of the actor.
struct CreationContext {
    WindowManagerHandle window_manager;
    std::shared_ptr<quorel_store_core::StoreManager> store;
    quorel_async::broadcast::Sender<WindowActorEvent> events;
};

// Opens the window, gives its page the whole store first, then starts its
// forwarder on the calling task's executor. The store subscription is taken
// before the snapshot, so no change is missed (one may arrive twice; the page
// skips it by its sequence number). Fails with the manager's creation error,
// or when the snapshot has no JSON form (the window then stays open without
// a forwarder).
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> create_window(
    const CreationContext& context, quorel_window::window::WindowOptions options);

// One window's forwarder: every patch and history update to the page, a whole
// snapshot after a lag of the store subscription or the page's stale report.
// Ends when its window closes, the store broadcast closes, or the window
// event broadcast closes.
boost::asio::awaitable<void> forward_store_updates(
    std::uint32_t window, quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> updates,
    quorel_async::broadcast::Receiver<WindowActorEvent> window_events,
    std::shared_ptr<quorel_store_core::StoreManager> store, WindowManagerHandle window_manager);

}  // namespace quorel::process::main::runtime::actors::window
