// Window creation, the per-window store forwarder, the main window's
// visibility and the window options of each kind.

#include <variant>

#include "process/main/runtime/actors/window/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_service_messages.hpp"

namespace quorel::process::main::runtime::actors::window {

using quorel_store::MainEventPayload;
using quorel_window::window::LogicalSize;
using quorel_window::window::WindowOptions;
using quorel_window::window::WindowPosition;
using quorel_window::window::WindowSource;

void update_main_window_visibility(const WindowRecords& records, const WindowManagerHandle& window_manager) {
    if (!records.main) {
        return;
    }
    bool hide = records.invisibility_locks > 0;
    // An existing floating recorder decides alone, even while it is hidden.
    if (records.floating_recorder) {
        hide = hide || records.floating_recorder->visible;
    } else if (records.full_recorder) {
        hide = hide || records.full_recorder->visible;
    }
    const WindowRecord& main = *records.main;
    if (hide && main.visible) {
        window_manager.hide(main.id);
    } else if (!hide && !main.visible) {
        window_manager.show(main.id);
        window_manager.activate(main.id);
    }
}

WindowOptions window_options(WindowKind kind, WindowSource source, std::optional<WindowPosition> position,
                             std::optional<double> transparency) {
    WindowOptions options;
    options.source = std::move(source);
    options.content_protection = true;
    options.position = std::move(position);
    switch (kind) {
        case WindowKind::Main:
            options.root = "main";
            options.min_size = LogicalSize{600, 600};
            options.size = LogicalSize{1200, 800};
            options.position.reset();
            break;
        case WindowKind::FloatingRecorder:
            options.root = "floating-recorder";
            options.min_size = LogicalSize{250, 50};
            options.size = LogicalSize{250, 300};
            options.always_on_top = true;
            options.maximizable = false;
            options.resizable = false;
            break;
        case WindowKind::FullRecorder:
            options.root = "recorder";
            options.min_size = LogicalSize{300, 300};
            options.size = LogicalSize{1000, 700};
            break;
        case WindowKind::Teleprompter:
            options.root = "teleprompter";
            options.min_size = LogicalSize{200, 200};
            options.size = LogicalSize{400, 400};
            options.always_on_top = true;
            options.transparency = transparency;
            break;
    }
    return options;
}

namespace {

void send_snapshot(std::uint32_t window, quorel_store::StoreView view, const WindowManagerHandle& window_manager,
                   std::string_view failure) {
    const MainEventPayload payload{MainEventPayload::StoreSnapshot{std::move(view)}};
    if (auto sent = window_manager.send_ipc_message(window, payload); !sent) {
        quorel_log::error(kWindowTarget, "{}{}", failure, sent.error());
    }
}

}  // namespace

boost::asio::awaitable<std::expected<std::uint32_t, std::string>> create_window(const CreationContext& context,
                                                                                WindowOptions options) {
    auto created = co_await context.window_manager.create_window(std::move(options));
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    const std::uint32_t id = *created;
    auto updates = context.store->subscribe();
    WindowManagerHandle window_manager = context.window_manager;
    quorel_store::StoreView view = co_await context.store->snapshot();
    const MainEventPayload payload{MainEventPayload::StoreSnapshot{std::move(view)}};
    if (auto sent = window_manager.send_ipc_message(id, payload); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    auto window_events = context.events.subscribe();
    auto executor = co_await boost::asio::this_coro::executor;
    auto forwarder = forward_store_updates(id, std::move(updates), std::move(window_events), context.store,
                                           std::move(window_manager));
    quorel_async::spawn(executor, std::move(forwarder));
    co_return id;
}

boost::asio::awaitable<void> forward_store_updates(
    std::uint32_t window, quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> updates,
    quorel_async::broadcast::Receiver<WindowActorEvent> window_events,
    std::shared_ptr<quorel_store_core::StoreManager> store, WindowManagerHandle window_manager) {
    using Kind = quorel_async::broadcast::RecvError::Kind;
    for (;;) {
        auto next = co_await quorel_async::select(updates.recv_op(), window_events.recv_op());
        if (next.index() == 0) {
            auto update = std::get<0>(std::move(next));
            if (!update) {
                if (update.error().kind == Kind::Closed) {
                    quorel_log::error(kWindowTarget, "Failed to receive store update in window actor: {}",
                                      update.error().message());
                    co_return;
                }
                quorel_log::warn(kWindowTarget, "Window actor lagged store updates: {}, resending snapshot...",
                                 update.error().skipped);
                quorel_store::StoreView view = co_await store->snapshot();
                send_snapshot(window, std::move(view), window_manager,
                              "Failed to send store snapshot after lag to the main actor: ");
                continue;
            }
            if (auto* records = std::get_if<0>(&update->value)) {
                const MainEventPayload payload{MainEventPayload::StorePatch{std::move(*records)}};
                if (auto sent = window_manager.send_ipc_message(window, payload); !sent) {
                    quorel_log::error(kWindowTarget, "Failed to send store patch event to the main actor: {}",
                                      sent.error());
                }
            } else {
                const MainEventPayload payload{std::get<1>(std::move(update->value))};
                if (auto sent = window_manager.send_ipc_message(window, payload); !sent) {
                    quorel_log::error(kWindowTarget, "Failed to send history update event to the main actor: {}",
                                      sent.error());
                }
            }
            continue;
        }
        auto event = std::get<1>(std::move(next));
        if (!event) {
            if (event.error().kind == Kind::Closed) {
                // Nothing can be heard from a closed broadcast again: asking
                // it once more would return at once, forever.
                quorel_log::debug(kWindowTarget, "Window events ended for window {}, exiting...", window);
                co_return;
            }
            continue;
        }
        if (const auto* closed = std::get_if<event::WindowClosed>(&*event); closed && closed->window_id == window) {
            quorel_log::debug(kWindowTarget, "Window closed: {}, exiting...", window);
            co_return;
        }
        if (const auto* stale = std::get_if<event::StaleSnapshot>(&*event); stale && stale->window_id == window) {
            quorel_log::warn(kWindowTarget, "Received stale snapshot request for window {}, sending snapshot...",
                             window);
            quorel_store::StoreView view = co_await store->snapshot();
            send_snapshot(window, std::move(view), window_manager, "Failed to send store snapshot to the main actor: ");
        }
    }
}

}  // namespace quorel::process::main::runtime::actors::window
