// The window actor: the one place that knows the application's windows. One
// task serves its requests, the window manager's events, the pages' commands
// and the stop token, one at a time. Window creation, the per-window store
// forwarders, the main window's visibility and the options of each kind come
// first; they share this unit so that its heavy headers are parsed once.

#include "quorel/process/main/runtime/actors/window/actor.hpp"
#include "quorel_async/runtime.hpp"

#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_async/select.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_store/format.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel::process::main::runtime::actors::window {

// --- Window creation, the per-window forwarder, visibility and options ---

using quorel_store::MainEventPayload;
using quorel_window::window::LogicalSize;
using quorel_window::window::WindowOptions;
using quorel_window::window::WindowPosition;
using quorel_window::window::WindowSource;

// Compares the wanted state with the recorded one and calls the window manager only where they
// differ. It does not write main.visible itself: that changes when the manager reports back
// through window_visibility_changed, so a second call before the report can ask for the same thing
// again.
void update_main_window_visibility(const WindowRecords& records, const WindowManagerHandle& window_manager) {
    if (!records.main) {
        return;
    }
    // One lock is enough to hide the main window, whatever the recorders do; the branches below
    // can add a reason to hide but never remove this one.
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
        // Reached only on the change from hidden to shown, so the main window is not activated
        // anew by each event that leads here.
        window_manager.activate(main.id);
    }
}

// Gives each kind its fixed sizes and flags. The position passed in is kept for the recorders and
// the teleprompter, and the transparency is used for the teleprompter alone.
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
            // Drops whatever position the caller passed: the main window never gets one from here.
            options.position.reset();
            break;
        case WindowKind::FloatingRecorder:
            options.root = "floating-recorder";
            options.min_size = LogicalSize{250, 50};
            options.size = LogicalSize{250, 300};
            options.always_on_top = true;
            // Its minimum width equals its width of 250, and with resizing and maximizing off it
            // keeps the size it opens with.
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
            // An empty value is handed on as it is, leaving the option unset.
            options.transparency = transparency;
            break;
    }
    return options;
}

namespace {

// Logs a failure instead of returning it, so the forwarder that calls this goes on with later
// updates. The failure text is put straight before the error and must bring its own separator.
void send_snapshot(std::uint32_t window, quorel_store::StoreView view, const WindowManagerHandle& window_manager,
                   std::string_view failure) {
    const MainEventPayload payload{MainEventPayload::StoreSnapshot{std::move(view)}};
    if (auto sent = window_manager.send_ipc_message(window, payload); !sent) {
        quorel_log::error(kWindowTarget, "{}{}", failure, sent.error());
    }
}

}  // namespace

// Creates the window, sends it the whole store once and then starts a forwarder that keeps it up
// to date. The id is returned only when the first snapshot has been handed over, so a caller that
// gets an id has a window with its forwarder started.
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> create_window(const CreationContext& context,
                                                                                WindowOptions options) {
    auto created = co_await context.window_manager.create_window(std::move(options));
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    const std::uint32_t id = *created;
    // Subscribed before the snapshot is taken: an update that lands between the two waits in the
    // receiver. The other way round it would be in neither, and the page would miss it.
    auto updates = context.store->subscribe();
    // A handle of its own for the forwarder, which goes on after this call and must not lean on
    // the context reference.
    WindowManagerHandle window_manager = context.window_manager;
    quorel_store::StoreView view = co_await context.store->snapshot();
    const MainEventPayload payload{MainEventPayload::StoreSnapshot{std::move(view)}};
    // On failure the error goes to the caller and no forwarder is started.
    CO_TRY(window_manager.send_ipc_message(id, payload));
    // When the window actor calls this, its loop waits here, and that loop is what broadcasts
    // WindowClosed and StaleSnapshot. Subscribing before the return is thus early enough to hear
    // both for this id.
    auto window_events = context.events.subscribe();
    auto executor = co_await boost::asio::this_coro::executor;
    auto forwarder = forward_store_updates(id, std::move(updates), std::move(window_events), context.store,
                                           std::move(window_manager));
    // Runs detached on the caller's executor; nobody awaits it, so it has to notice by itself when
    // to end.
    quorel_async::spawn(executor, std::move(forwarder));
    co_return id;
}

// Passes store updates to one window until that window closes or one of its two broadcasts does.
// Arguments are taken by value because the coroutine outlives its creator; the shared pointer also
// keeps the store alive for as long as it runs. A message that cannot be sent is logged and does
// not end the forwarding.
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
                // A closed broadcast brings nothing more, so the task ends. The other error is a
                // lag, where updates were dropped but the stream goes on.
                if (update.error().kind == Kind::Closed) {
                    quorel_log::error(kWindowTarget, "Failed to receive store update in window actor: {}",
                                      update.error().message());
                    co_return;
                }
                quorel_log::warn(kWindowTarget, "Window actor lagged store updates: {}, resending snapshot...",
                                 update.error().skipped);
                // The skipped patches cannot be had again, and later ones build on them, so the
                // page gets the full state before forwarding resumes.
                quorel_store::StoreView view = co_await store->snapshot();
                send_snapshot(window, std::move(view), window_manager,
                              "Failed to send store snapshot after lag to the main actor: ");
                continue;
            }
            // The alternatives are told apart by index, not by type: the first holds the records
            // of a patch, the second is forwarded as a history update. Their order in StoreUpdate
            // therefore matters here.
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
        // Every forwarder hears the events of all windows, hence the comparison of ids here and
        // below.
        if (const auto* closed = std::get_if<event::WindowClosed>(&*event); closed && closed->window_id == window) {
            quorel_log::debug(kWindowTarget, "Window closed: {}, exiting...", window);
            co_return;
        }
        // The window manager's report travels through the actor's broadcast to this task, which
        // answers with a new snapshot for its own window.
        if (const auto* stale = std::get_if<event::StaleSnapshot>(&*event); stale && stale->window_id == window) {
            quorel_log::warn(kWindowTarget, "Received stale snapshot request for window {}, sending snapshot...",
                             window);
            quorel_store::StoreView view = co_await store->snapshot();
            send_snapshot(window, std::move(view), window_manager, "Failed to send store snapshot to the main actor: ");
        }
    }
}


namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_window::ManagerEvent;
using quorel_window::window::WindowAnchor;
using quorel_window::window::WindowPosition;
using quorel_window::window::WindowSource;
namespace manager_event = quorel_window::manager_event;

using Result = std::expected<void, std::string>;
using Position = std::pair<std::int32_t, std::int32_t>;

// Joins several lambdas into one object with a single overload set, so that std::visit picks the
// lambda by the type of the alternative held.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// Holds what is known about the application's windows and acts on it. The records have no mutex
// because loop() awaits one handler to its end before it takes the next message; a handler moved
// to a task of its own would break that.
class WindowActor {
public:
    // Both subscriptions are made here rather than in loop(), so events sent between construction
    // and the first turn of the loop are not missed.
    WindowActor(quorel_async::mpsc::Receiver<WindowActorRequest> requests, WindowInputs inputs,
                quorel_async::broadcast::Sender<WindowActorEvent> events, quorel_async::CancellationToken stop,
                quorel_async::CancellationToken stopped)
        : requests_(std::move(requests)),
          manager_events_(inputs.window_manager.subscribe_events()),
          page_messages_(inputs.window_manager.subscribe_ipc()),
          context_{std::move(inputs.window_manager), std::move(inputs.store), std::move(events)},
          commands_(std::move(inputs.commands)),
          ui_target_(inputs.ui_target),
          bundled_ui_folder_(std::move(inputs.bundled_ui_folder)),
          stop_(std::move(stop)),
          stopped_(std::move(stopped)) {}

    // Owns the actor through its parameter, so the object lives in this coroutine's frame until
    // the loop has ended and the two closing steps are done.
    static boost::asio::awaitable<void> run(std::unique_ptr<WindowActor> actor) {
        co_await actor->loop();
        // Requests sent from now on fail at once, and those still queued are
        // dropped with their replies, before the runtime hears of the end.
        actor->requests_.close();
        actor->stopped_.cancel();
    }

private:
    boost::asio::awaitable<void> loop();

    // An error returned by any of the three overloads ends the loop and with it the actor. A
    // condition the application can live with is therefore logged and answered with success.
    boost::asio::awaitable<Result> handle(WindowActorRequest request);
    boost::asio::awaitable<Result> handle(ManagerEvent event);
    boost::asio::awaitable<Result> handle(quorel_window::IpcEvent event);

    boost::asio::awaitable<Result> create_main_window(quorel_async::oneshot::Sender<std::uint32_t> reply);
    boost::asio::awaitable<Result> create_recorder_window(bool floating,
                                                          quorel_async::oneshot::Sender<std::uint32_t> reply);
    boost::asio::awaitable<Result> create_teleprompter_window(quorel_async::oneshot::Sender<std::uint32_t> reply);
    boost::asio::awaitable<Result> push_frames(std::vector<quorel_window::handle::ChannelFrame> frames);
    boost::asio::awaitable<Result> acquire_lock(quorel_async::oneshot::Sender<std::monostate> reply);

    boost::asio::awaitable<Result> window_moved(const manager_event::WindowMoved& moved);
    boost::asio::awaitable<Result> window_resized(const manager_event::WindowResized& resized);
    boost::asio::awaitable<Result> window_visibility_changed(const manager_event::WindowVisibilityChanged& changed);
    boost::asio::awaitable<Result> window_closed(std::uint32_t id);

    std::expected<WindowSource, std::string> resolve_ui() const;
    boost::asio::awaitable<std::expected<std::uint32_t, std::string>> open(
        WindowKind kind, std::optional<WindowPosition> position, std::optional<double> transparency = std::nullopt);
    boost::asio::awaitable<Result> send_command(CommandKind kind);
    boost::asio::awaitable<Result> send_teleprompter_update();
    Result broadcast(WindowActorEvent event, std::string_view failure) const;
    const WindowManagerHandle& window_manager() const { return context_.window_manager; }
    void update_visibility() const { update_main_window_visibility(records_, window_manager()); }

    quorel_async::mpsc::Receiver<WindowActorRequest> requests_;
    // This and the next member must stay declared before context_: members are initialised in
    // declaration order, and context_ moves the window manager handle from which both
    // subscriptions are taken.
    quorel_window::ManagerEventReceiver manager_events_;
    quorel_window::IpcEventReceiver page_messages_;
    CreationContext context_;
    CommandSender commands_;
    UiTarget ui_target_;
    std::optional<std::string> bundled_ui_folder_;
    // The two tokens point in opposite directions: loop() waits for stop_, and run() cancels
    // stopped_ once the loop is over.
    quorel_async::CancellationToken stop_;
    quorel_async::CancellationToken stopped_;

    // An entry that is set stands for a window that was created and not yet dropped; the handlers
    // below test it before they use an id.
    WindowRecords records_;
    // The three positions are kept apart from the records so that they survive a close: the next
    // window of that kind opens where the last one was. They live in memory only.
    std::optional<Position> floating_recorder_position_;
    std::optional<Position> full_recorder_position_;
    std::optional<Position> teleprompter_position_;
    // The size last reported to the store for each video channel; never
    // pruned.
    std::map<std::string, std::pair<double, double>> framebuffer_sizes_;
};

// A creation's reply that nobody waits for any more is only logged: ending
// the loop for it would leave every window without commands and updates.
void reply_with_id(quorel_async::oneshot::Sender<std::uint32_t> reply, std::uint32_t id) {
    if (!std::move(reply).send(id)) {
        quorel_log::error(kWindowTarget, "Failed to send window ID to the main actor: {}", id);
    }
}

// A remembered position wins over the default. With (40, 60) saved the window opens at that point;
// with nothing saved it gets the anchor or top centre passed in.
WindowPosition saved_or(const std::optional<Position>& saved, WindowPosition otherwise) {
    if (saved) {
        return WindowPosition{WindowPosition::Point{saved->first, saved->second}};
    }
    return otherwise;
}

// Sets the kind and leaves the other fields at their defaults, so commands made by the actor name
// no source window, unlike those forwarded from pages.
GenericCommand plain(CommandKind kind) {
    GenericCommand command;
    command.kind = std::move(kind);
    return command;
}

// Waits on four sources and serves one message per turn. A closed source, a failed handler or a
// stop ends the loop; a lag on one of the two broadcasts is logged and survived.
boost::asio::awaitable<void> WindowActor::loop() {
    using Kind = quorel_async::broadcast::RecvError::Kind;
    for (;;) {
        // The stop token is looked at between messages only, so a handler that has begun is
        // finished before the loop ends.
        auto next = co_await quorel_async::select(requests_.recv_op(), manager_events_.recv_op(),
                                                  page_messages_.recv_op(), stop_.cancelled_op());
        switch (next.index()) {
            case 0: {
                auto request = std::get<0>(std::move(next));
                // An empty result means that no request can come any more.
                if (!request) {
                    quorel_log::error(kWindowTarget, "Window actor channel closed");
                    co_return;
                }
                auto handled = co_await handle(std::move(*request));
                if (!handled) {
                    quorel_log::error(kWindowTarget, "Failed to handle window actor request: {}", handled.error());
                    co_return;
                }
                break;
            }
            case 1: {
                auto event = std::get<1>(std::move(next));
                if (!event) {
                    if (event.error().kind == Kind::Closed) {
                        quorel_log::error(kWindowTarget, "Window manager event channel closed");
                        co_return;
                    }
                    quorel_log::warn(kWindowTarget, "Window manager event channel lagged");
                    // Leaves the switch, not the loop. The lost events are not asked for again;
                    // the loop goes on with the next one to arrive.
                    break;
                }
                auto handled = co_await handle(std::move(*event));
                if (!handled) {
                    quorel_log::error(kWindowTarget, "Failed to handle window manager event: {}", handled.error());
                    co_return;
                }
                break;
            }
            case 2: {
                auto message = std::get<2>(std::move(next));
                if (!message) {
                    if (message.error().kind == Kind::Closed) {
                        quorel_log::error(kWindowTarget, "IPC event channel closed");
                        co_return;
                    }
                    quorel_log::warn(kWindowTarget, "IPC event channel lagged");
                    break;
                }
                auto handled = co_await handle(std::move(*message));
                if (!handled) {
                    quorel_log::error(kWindowTarget, "Failed to handle IPC event: {}", handled.error());
                    co_return;
                }
                break;
            }
            // The one index left is the stop token's.
            default: quorel_log::info(kWindowTarget, "Window actor shutdown requested, exiting actor loop."); co_return;
        }
    }
}

// --- Requests ---

boost::asio::awaitable<Result> WindowActor::handle(WindowActorRequest request) {
    // The five requests that have to await something are taken out first, because the lambdas
    // given to std::visit below return a plain Result and cannot suspend.
    if (auto* r = std::get_if<request::CreateMainWindow>(&request)) {
        co_return co_await create_main_window(std::move(r->reply));
    }
    if (auto* r = std::get_if<request::CreateRecorderWindow>(&request)) {
        co_return co_await create_recorder_window(r->floating, std::move(r->reply));
    }
    if (auto* r = std::get_if<request::CreateTeleprompterWindow>(&request)) {
        co_return co_await create_teleprompter_window(std::move(r->reply));
    }
    if (auto* r = std::get_if<request::PushFrames>(&request)) {
        co_return co_await push_frames(std::move(r->frames));
    }
    if (auto* r = std::get_if<request::AcquireMainWindowInvisibilityLock>(&request)) {
        co_return co_await acquire_lock(std::move(r->reply));
    }
    const WindowManagerHandle& manager = window_manager();
    co_return std::visit(
        Overload{
            [&](request::ActivateMainWindow&) -> Result {
                // A missing window is worth a warning but no error, since an error would end the
                // actor.
                if (records_.main) {
                    manager.activate(records_.main->id);
                } else {
                    quorel_log::warn(kWindowTarget, "Requested to activate main window, but it is not created yet");
                }
                return {};
            },
            [&](request::CloseRecorderWindows&) -> Result {
                // The record is cleared at once, so a recorder can be created again before the
                // manager has reported this one closed. That report then matches no record, but
                // window_closed still updates the main window's visibility and broadcasts the
                // close.
                for (auto* record : {&records_.floating_recorder, &records_.full_recorder}) {
                    if (*record) {
                        const std::uint32_t id = (*record)->id;
                        record->reset();
                        manager.close(id);
                    }
                }
                return {};
            },
            [&](request::CloseTeleprompterWindow&) -> Result {
                if (records_.teleprompter) {
                    // Unlike the recorders, the record stays until the close is reported.
                    // window_closed needs it to see that the teleprompter went away and to tell
                    // the store.
                    manager.close(records_.teleprompter->id);
                } else {
                    quorel_log::warn(kWindowTarget,
                                     "Requested to close teleprompter window, but it is not created yet");
                }
                return {};
            },
            [&](request::SetTeleprompterTransparency& r) -> Result {
                if (records_.teleprompter) {
                    manager.set_transparency(records_.teleprompter->id, r.transparency);
                } else {
                    quorel_log::warn(kWindowTarget,
                                     "Requested to set teleprompter transparency, but it is not created yet");
                }
                return {};
            },
            [&](request::Exit&) -> Result {
                manager.exit();
                return {};
            },
            [&](request::OpenDevtools&) -> Result {
                manager.open_devtools();
                return {};
            },
            [&](request::AudioStats& r) -> Result {
                const quorel_store::MainEventPayload payload{
                    quorel_store::MainEventPayload::AudioStatsUpdate{std::move(r.source_id), r.peak}};
                return manager.send_ipc_message(r.window, payload);
            },
            [&](request::UpdateAppMenu& r) -> Result {
                manager.update_app_menu(std::move(r.menu));
                return {};
            },
            [&](request::ShowContextMenu& r) -> Result {
                manager.show_context_menu(r.window, std::move(r.menu));
                return {};
            },
            [&](request::ShowAppMenu& r) -> Result {
                manager.show_menu(r.window);
                return {};
            },
            [&](request::ReleaseMainWindowInvisibilityLock&) -> Result {
                // A release with no lock held is ignored, which keeps the count from passing below
                // zero.
                if (records_.invisibility_locks > 0) {
                    --records_.invisibility_locks;
                }
                // The main window returns here if this was the last lock and no recorder calls for
                // it to be hidden.
                update_visibility();
                return {};
            },
            // Served above.
            [](auto&) -> Result { return {}; },
        },
        request);
}

// A bundled target with a known folder is served from that folder. The same target without a
// folder, like each other target, goes through the general resolve().
std::expected<WindowSource, std::string> WindowActor::resolve_ui() const {
    if (ui_target_ == UiTarget::Bundled && bundled_ui_folder_) {
        return WindowSource{WindowSource::Bundle{*bundled_ui_folder_}};
    }
    return quorel::process::main::resolve(ui_target_);
}

// The shared path for all kinds. The interface source is resolved before a window is created, so
// an error there leaves nothing behind. The records are not touched: the caller has to store the
// id it gets.
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> WindowActor::open(
    WindowKind kind, std::optional<WindowPosition> position, std::optional<double> transparency) {
    auto source = resolve_ui();
    if (!source) {
        co_return std::unexpected(std::move(source.error()));
    }
    auto options = window_options(kind, std::move(*source), std::move(position), transparency);
    co_return co_await create_window(context_, std::move(options));
}

boost::asio::awaitable<Result> WindowActor::create_main_window(quorel_async::oneshot::Sender<std::uint32_t> reply) {
    if (records_.main) {
        quorel_log::debug(kWindowTarget, "Requested to create main window, but it is already created");
        co_return Result();
    }
    // Left empty on purpose: no position is chosen for the main window.
    std::optional<WindowPosition> system_placement;
    auto id = co_await open(WindowKind::Main, std::move(system_placement));
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    // The record starts with the id alone; position, size and visibility are filled in as the
    // window manager reports them.
    records_.main = WindowRecord{*id};
    reply_with_id(std::move(reply), *id);
    co_return Result();
}

// Opens one of the two recorder kinds and asks the other to close, so switching from full to
// floating takes a single request.
boost::asio::awaitable<Result> WindowActor::create_recorder_window(bool floating,
                                                                   quorel_async::oneshot::Sender<std::uint32_t> reply) {
    // Both references point into records_ and stay valid across the awaits below, because the
    // actor stays in place and its loop runs no other handler meanwhile.
    auto& wanted = floating ? records_.floating_recorder : records_.full_recorder;
    const auto& other = floating ? records_.full_recorder : records_.floating_recorder;
    if (wanted) {
        quorel_log::debug(kWindowTarget, "Requested to create {} recorder window, but it is already created",
                          floating ? "floating" : "full");
        co_return Result();
    }
    if (other) {
        // Its record stays until the window manager reports it closed.
        window_manager().close(other->id);
    }
    // Each kind has its own remembered position, so moving the floating recorder does not shift
    // the full one. Until a first move is reported, the defaults are the top right corner and the
    // top centre.
    std::optional<WindowPosition> position =
        floating ? saved_or(floating_recorder_position_, WindowPosition{WindowPosition::Anchor{WindowAnchor::TopRight}})
                 : saved_or(full_recorder_position_, WindowPosition{WindowPosition::TopCenter{}});
    auto id = co_await open(floating ? WindowKind::FloatingRecorder : WindowKind::FullRecorder, std::move(position));
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    wanted = WindowRecord{*id};
    reply_with_id(std::move(reply), *id);
    co_return Result();
}

boost::asio::awaitable<Result> WindowActor::create_teleprompter_window(
    quorel_async::oneshot::Sender<std::uint32_t> reply) {
    // A second request opens nothing and is answered with the id of the existing window.
    if (records_.teleprompter) {
        quorel_log::debug(kWindowTarget, "Requested to create teleprompter window, but it is already created");
        reply_with_id(std::move(reply), records_.teleprompter->id);
        co_return Result();
    }
    std::optional<WindowPosition> position =
        saved_or(teleprompter_position_, WindowPosition{WindowPosition::TopCenter{}});
    std::optional<double> transparency;
    {
        // The inner scope lets go of the view before open() runs, which itself awaits a snapshot
        // of the store. Only the copied number is kept.
        auto view = co_await context_.store->view()->read();
        transparency = view->root.settings.teleprompter_transparency;
    }
    auto id = co_await open(WindowKind::Teleprompter, std::move(position), transparency);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    records_.teleprompter = WindowRecord{*id};
    reply_with_id(std::move(reply), *id);
    co_return Result();
}

// Hands the frames to the window manager and tells the store about a channel's size only when it
// changes. A channel that starts at 1920 by 1080 is reported once; further frames of that size add
// nothing, and a switch to 1280 by 720 is reported again.
boost::asio::awaitable<Result> WindowActor::push_frames(std::vector<quorel_window::handle::ChannelFrame> frames) {
    std::vector<quorel_store::FramebufferMetadata> changed;
    for (const auto& frame : frames) {
        // No sample means no size to compare, but the frame itself is still pushed with the
        // others.
        if (!frame.sample) {
            continue;
        }
        const auto size =
            std::make_pair(static_cast<double>(frame.sample->width()), static_cast<double>(frame.sample->height()));
        // Inserts only if the channel is new. For a known channel the entry keeps its old size,
        // which the next line compares with the new one.
        auto [entry, added] = framebuffer_sizes_.try_emplace(frame.channel, size);
        if (added || entry->second != size) {
            entry->second = size;
            changed.push_back(quorel_store::FramebufferMetadata{frame.channel, size.first, size.second});
        }
    }
    // Comes after the loop because it moves the frames away, and before the command because that
    // may wait for room in the queue, which would hold up the picture.
    window_manager().push_channel_data(std::move(frames));
    // The usual case for steady video: no command at all, so the store is not written for each
    // frame.
    if (changed.empty()) {
        co_return Result();
    }
    CommandKind kind{CommandKind::AppFramebufferMetadataUpdate{std::move(changed)}};
    co_return co_await send_command(std::move(kind));
}

// The acknowledgement goes out once hiding has been asked for; it does not wait for the manager to
// report the window as hidden.
boost::asio::awaitable<Result> WindowActor::acquire_lock(quorel_async::oneshot::Sender<std::monostate> reply) {
    // Locks are counted, not flagged: after two acquisitions and one release the count is 1 and
    // the main window stays hidden. The count also holds while there is no main window.
    ++records_.invisibility_locks;
    update_visibility();
    if (!std::move(reply).send(std::monostate{})) {
        co_return std::unexpected(std::string("Failed to acknowledge main window invisibility lock: channel closed"));
    }
    co_return Result();
}

// --- Window manager events ---

boost::asio::awaitable<Result> WindowActor::handle(ManagerEvent event) {
    // Turns what the window manager reports into commands, broadcasts or changes to the records.
    // Conversions that need the main actor's decision, such as opening a project, end in
    // send_command.
    if (auto* e = std::get_if<manager_event::OpenFileRequested>(&event.value)) {
        // A native path need not be valid text in UTF-8, hence the lossy conversion for the
        // command.
        CommandKind kind{
            CommandKind::RequestProjectOpen{quorel_sys::to_utf8_lossy(e->path.native()), std::nullopt, false}};
        co_return co_await send_command(std::move(kind));
    }
    if (auto* e = std::get_if<manager_event::DeepLinkRequested>(&event.value)) {
        CommandKind kind{CommandKind::RequestDeepLinkOpen{std::move(e->url)}};
        co_return co_await send_command(std::move(kind));
    }
    if (auto* e = std::get_if<manager_event::CloseWindowRequested>(&event.value)) {
        const std::uint32_t id = e->window_id;
        // The main window is not closed here: its close button becomes a request to exit, and the
        // window stays until that command has been acted on.
        if (records_.main && records_.main->id == id) {
            CommandKind kind{CommandKind::RequestExit{}};
            co_return co_await send_command(std::move(kind));
        }
        // Closing a recorder is likewise passed on as a command, and the record remains as it is
        // until then.
        if ((records_.floating_recorder && records_.floating_recorder->id == id) ||
            (records_.full_recorder && records_.full_recorder->id == id)) {
            CommandKind kind{CommandKind::RequestRecorderClose{true}};
            co_return co_await send_command(std::move(kind));
        }
        // All other ids, the teleprompter among them, are closed directly; the record goes when
        // the manager reports WindowClosed.
        window_manager().close(id);
        co_return Result();
    }
    if (auto* e = std::get_if<manager_event::CriticalError>(&event.value)) {
        // The message is optional and an absent one is logged as empty text. The loop goes on
        // after it.
        quorel_log::error(kWindowTarget, "Critical error: {}", e->message ? *e->message : std::string());
        co_return Result();
    }
    if (auto* e = std::get_if<manager_event::MenuClicked>(&event.value)) {
        co_return broadcast(event::MenuItemClicked{std::move(e->item_id)},
                            "Failed to send menu item clicked event to the main actor: ");
    }
    if (auto* e = std::get_if<manager_event::WindowMoved>(&event.value)) {
        co_return co_await window_moved(*e);
    }
    if (auto* e = std::get_if<manager_event::WindowResized>(&event.value)) {
        co_return co_await window_resized(*e);
    }
    if (auto* e = std::get_if<manager_event::WindowVisibilityChanged>(&event.value)) {
        co_return co_await window_visibility_changed(*e);
    }
    if (auto* e = std::get_if<manager_event::WindowClosed>(&event.value)) {
        co_return co_await window_closed(e->window_id);
    }
    // The one alternative not tested above. A new kind of manager event without its own branch
    // would end up here, and std::get would throw for it.
    const auto& stale = std::get<manager_event::StaleSnapshot>(event.value);
    co_return broadcast(event::StaleSnapshot{stale.window_id},
                        "Failed to send stale snapshot event to the window actor: ");
}

// Updates the matching record and remembers the position for the next window of that kind. An id
// that matches no record changes nothing but still leads to a visibility check.
boost::asio::awaitable<Result> WindowActor::window_moved(const manager_event::WindowMoved& moved) {
    const Position position{moved.x, moved.y};
    for (auto* record : {&records_.main, &records_.floating_recorder, &records_.full_recorder}) {
        if (*record && (*record)->id == moved.window_id) {
            (*record)->x = moved.x;
            (*record)->y = moved.y;
        }
    }
    // Kept out of the loop above because a change to the teleprompter is also sent to the store.
    if (records_.teleprompter && records_.teleprompter->id == moved.window_id) {
        records_.teleprompter->x = moved.x;
        records_.teleprompter->y = moved.y;
        CO_TRY(co_await send_teleprompter_update());
    }
    update_visibility();
    // Positions are remembered for the recorders and the teleprompter. The main window has none,
    // in line with window_options, which drops its position.
    if (records_.floating_recorder && records_.floating_recorder->id == moved.window_id) {
        floating_recorder_position_ = position;
    }
    if (records_.full_recorder && records_.full_recorder->id == moved.window_id) {
        full_recorder_position_ = position;
    }
    if (records_.teleprompter && records_.teleprompter->id == moved.window_id) {
        teleprompter_position_ = position;
    }
    co_return Result();
}

// Sizes go into the records only and are not carried over: a window opened again starts with the
// size from window_options.
boost::asio::awaitable<Result> WindowActor::window_resized(const manager_event::WindowResized& resized) {
    for (auto* record :
         {&records_.main, &records_.floating_recorder, &records_.full_recorder, &records_.teleprompter}) {
        if (*record && (*record)->id == resized.window_id) {
            (*record)->width = resized.width;
            (*record)->height = resized.height;
        }
    }
    if (records_.teleprompter && records_.teleprompter->id == resized.window_id) {
        CO_TRY(co_await send_teleprompter_update());
    }
    update_visibility();
    co_return Result();
}

// The only place that writes visible, and so what closes the circle. When a floating recorder
// appears, the main window is told to hide; the manager reports that, the main record turns to not
// visible, and the next check finds nothing left to do.
boost::asio::awaitable<Result> WindowActor::window_visibility_changed(
    const manager_event::WindowVisibilityChanged& changed) {
    for (auto* record :
         {&records_.main, &records_.floating_recorder, &records_.full_recorder, &records_.teleprompter}) {
        if (*record && (*record)->id == changed.window_id) {
            (*record)->visible = changed.visible;
        }
    }
    if (records_.teleprompter && records_.teleprompter->id == changed.window_id) {
        CO_TRY(co_await send_teleprompter_update());
    }
    update_visibility();
    co_return Result();
}

// Forgets the window, then tells the store, the main window and the other listeners, in that
// order.
boost::asio::awaitable<Result> WindowActor::window_closed(std::uint32_t id) {
    bool teleprompter_closed = false;
    for (auto* record :
         {&records_.main, &records_.floating_recorder, &records_.full_recorder, &records_.teleprompter}) {
        if (*record && (*record)->id == id) {
            // The address of the entry tells which window it was; this has to be noted before the
            // reset on the next line.
            teleprompter_closed = teleprompter_closed || record == &records_.teleprompter;
            record->reset();
        }
    }
    if (teleprompter_closed) {
        // The record is already empty, so the update carries no state, which is how the store
        // learns that the teleprompter is gone.
        CO_TRY(co_await send_teleprompter_update());
    }
    // With a closed recorder out of the records, the main window can come back: no locks and no
    // recorder left means show and activate.
    update_visibility();
    // Ends the forwarder of this window, which waits for a WindowClosed with its id.
    co_return broadcast(event::WindowClosed{id}, "Failed to send window closed event to the main actor: ");
}

// Puts the caller's text before the channel's message and returns the error, so callers can hand
// it straight to the loop.
Result WindowActor::broadcast(WindowActorEvent event, std::string_view failure) const {
    if (auto sent = context_.events.send(std::move(event)); !sent) {
        return std::unexpected(std::string(failure) + std::string(sent.error().message()));
    }
    return {};
}

// Sends the id and visibility from the record, or an empty state when there is no teleprompter.
// Position and size stay in the records, so callers must change the record first and call this
// afterwards.
boost::asio::awaitable<Result> WindowActor::send_teleprompter_update() {
    std::optional<quorel_store::WindowState> state;
    if (records_.teleprompter) {
        state = quorel_store::WindowState{static_cast<std::int32_t>(records_.teleprompter->id),
                                          records_.teleprompter->visible};
    }
    CommandKind kind{CommandKind::WindowsTeleprompterWindowUpdate{std::move(state)}};
    co_return co_await send_command(std::move(kind));
}

// Waits for the command channel to accept the command, and the loop waits with it; no other
// request or event is served until then.
boost::asio::awaitable<Result> WindowActor::send_command(CommandKind kind) {
    GenericCommand command = plain(std::move(kind));
    auto sent = co_await commands_.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return Result();
}

// --- Page messages ---

boost::asio::awaitable<Result> WindowActor::handle(quorel_window::IpcEvent event) {
    // A copy, so that the source window can be set without changing the event's own command.
    GenericCommand command = *event.command;
    // The id known to the window manager replaces whatever the page put there; without one the
    // field stays as the page sent it.
    if (event.window_id) {
        command.source_window = event.window_id;
    }
    // Tried without waiting first, so that a full channel shows up in the log before the loop is
    // held up by it.
    auto tried = commands_.try_send(std::move(command));
    if (tried) {
        co_return Result();
    }
    // Anything but a full channel means that it is closed. No later command could get through
    // either, so the error ends the loop.
    if (!tried.error().is_full()) {
        quorel_log::error(kWindowTarget, "Failed to send command to the main actor, command channel is closed: {}",
                          tried.error().value);
        co_return std::unexpected(std::string("command channel closed"));
    }
    quorel_log::error(kWindowTarget, "Failed to send command to the main actor, command channel is busy: {}",
                      tried.error().value);
    // The failed attempt gives the command back inside its error. It is logged first and moved out
    // only then, and the second attempt waits for room, so a busy channel delays a page's command
    // without losing it.
    GenericCommand waiting = std::move(tried.error().value);
    auto sent = co_await commands_.send(std::move(waiting));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return Result();
}

}  // namespace

// Builds the channels and tokens, starts the actor and returns the handle that shares them with
// it.
WindowActorHandle spawn(const quorel_async::Executor& executor, WindowInputs inputs) {
    auto [requests, receiver] = quorel_async::mpsc::channel<WindowActorRequest>(kRequestCapacity);
    // The channel comes with a first receiver that nobody would read; listeners subscribe on their
    // own, so it is dropped at once.
    auto [events, first_subscriber] = quorel_async::broadcast::channel<WindowActorEvent>(kEventCapacity);
    { auto dropped = std::move(first_subscriber); }
    quorel_async::CancellationToken stop;
    quorel_async::CancellationToken stopped;
    // The sender and both tokens are copied into the actor here, and the originals move into the
    // handle below; the order cannot be turned round.
    auto actor = std::make_unique<WindowActor>(std::move(receiver), std::move(inputs), events, stop, stopped);
    quorel_async::spawn(executor, WindowActor::run(std::move(actor)));
    return WindowActorHandle(std::move(requests), std::move(events), std::move(stop), std::move(stopped));
}

}  // namespace quorel::process::main::runtime::actors::window

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::window::WindowActorRequest);
QUOREL_BROADCAST_INSTANTIATE(quorel::process::main::runtime::actors::window::WindowActorEvent);
