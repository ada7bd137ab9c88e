/*
 * Keeps the application menu in step with the store, shows menus on request, and turns clicks into
 * store commands. One coroutine waits on three sources at once (requests, store updates and window
 * events) and handles one event at a time, so the command maps need no lock. A converted menu has
 * two halves: the window actor gets the menu to display, while the commands stay here, keyed by
 * item id, until a click names one. Nothing is built at start: the first store update that is not
 * a history update triggers the first build.
 */
#include "quorel/process/main/runtime/actors/menu/actor.hpp"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorel/process/main/runtime/actors/menu/app_menu.hpp"
#include "quorel/process/main/runtime/actors/menu/convert.hpp"
#include "quorel_async/select.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::menu {
namespace {

constexpr std::string_view kMenuTarget = "quorel::process::main::runtime::actors::menu";

using Commands = std::map<std::string, quorel_store::GenericCommand>;
using quorel_async::broadcast::RecvError;

// Owned by its coroutine through a shared pointer. app_menu_ holds the items last sent to the
// window and serves only for comparison; app_commands_ and context_commands_ belong to the latest
// menu of each kind.
class MenuActor {
public:
    MenuActor(MenuActorInputs inputs, quorel_async::mpsc::Receiver<MenuActorRequest> requests)
        : inputs_(std::move(inputs)), requests_(std::move(requests)) {}

    boost::asio::awaitable<void> run();

private:
    // Fails only when the window actor has stopped.
    boost::asio::awaitable<SendResult> handle_request(MenuActorRequest request);
    // Rebuilds the application menu unless the update is a history update;
    // `update` is absent after a lag.
    boost::asio::awaitable<SendResult> refresh_menus(const quorel_store_core::StoreUpdate* update);
    boost::asio::awaitable<SendResult> handle_click(const std::string& id);

    MenuActorInputs inputs_;
    quorel_async::mpsc::Receiver<MenuActorRequest> requests_;
    std::vector<quorel_store::MenuItem> app_menu_;
    Commands app_commands_;
    Commands context_commands_;
};

boost::asio::awaitable<void> MenuActor::run() {
    for (;;) {
        // The index of the result follows the order of the arguments: 0 is a request, 1 a store
        // update, 2 a window event. Reordering them means reordering the branches below.
        auto event = co_await quorel_async::select(requests_.recv_op(), inputs_.store_updates.recv_op(),
                                                   inputs_.window_events.recv_op());
        if (event.index() == 0) {
            auto request = std::get<0>(std::move(event));
            if (!request) {
                quorel_log::error(kMenuTarget, "Menu actor channel closed");
                co_return;
            }
            // This failure ends the actor, as there is no window actor left to show anything.
            // Failures of a refresh or a click are only logged.
            if (auto handled = co_await handle_request(std::move(*request)); !handled) {
                co_return;
            }
        } else if (event.index() == 1) {
            auto update = std::get<1>(std::move(event));
            // Stays null after a lag. Lost updates do no harm here, because a refresh rebuilds
            // from the whole store and not from the update; null just means that it cannot be
            // skipped as a history update.
            const quorel_store_core::StoreUpdate* received = nullptr;
            if (update) {
                received = &*update;
            } else if (update.error().kind == RecvError::Kind::Lagged) {
                quorel_log::warn(kMenuTarget, "Menu actor lagged store updates: {}, refreshing menu...",
                                 update.error().skipped);
            } else {
                quorel_log::error(kMenuTarget, "Failed to receive store update in menu actor: {}",
                                  update.error().message());
                co_return;
            }
            if (auto refreshed = co_await refresh_menus(received); !refreshed) {
                quorel_log::error(kMenuTarget, "Failed to handle store update in menu actor: {}", refreshed.error());
            }
        } else {
            auto event_received = std::get<2>(std::move(event));
            if (!event_received) {
                // A lagged receiver ends the actor too: the clicks it lost
                // cannot be told apart from the ones it still holds.
                quorel_log::error(kMenuTarget, "Failed to receive window event in menu actor: {}",
                                  event_received.error().message());
                co_return;
            }
            if (const auto* clicked = std::get_if<window::event::MenuItemClicked>(&*event_received)) {
                if (auto handled = co_await handle_click(clicked->item_id); !handled) {
                    quorel_log::error(kMenuTarget, "Failed to handle window event in menu actor: {}", handled.error());
                }
            }
        }
    }
}

boost::asio::awaitable<SendResult> MenuActor::handle_request(MenuActorRequest request) {
    if (auto* show = std::get_if<request::ShowMenu>(&request)) {
        // The menu itself is not sent: the window shows the one it got from the last refresh.
        co_return co_await inputs_.window.show_app_menu(show->window_id);
    }
    auto& context = std::get<request::ShowContextMenu>(request);
    ConvertedMenu converted = convert_menu_items(context.menu);
    // Stored before the window is asked to show the menu, so a click finds its command. The whole
    // map is replaced, which drops the commands of the previous context menu.
    context_commands_ = std::move(converted.commands);
    co_return co_await inputs_.window.show_context_menu(context.window_id, std::move(converted.menu));
}

boost::asio::awaitable<SendResult> MenuActor::refresh_menus(const quorel_store_core::StoreUpdate* update) {
    if (update != nullptr && update->history() != nullptr) {
        co_return SendResult();
    }
    std::expected<quorel_store::Menu, BuildMenuError> built;
    {
        // built is declared outside this block so that the view ends before the conversion and the
        // send to the window.
        auto view = co_await inputs_.store->view()->read();
        built = build_app_menu(view->root);
    }
    if (!built) {
        co_return std::unexpected(std::move(built.error().message));
    }
    // Many updates leave the menu as it was, and this comparison spares the window a needless one.
    // app_menu_ starts empty, so the first menu with items is sent.
    if (built->items == app_menu_) {
        co_return SendResult();
    }
    // Conversion must come before the move below, which takes the items out of built.
    ConvertedMenu converted = convert_menu_items(*built);
    app_menu_ = std::move(built->items);
    app_commands_ = std::move(converted.commands);
    co_return co_await inputs_.window.update_app_menu(std::move(converted.menu));
}

boost::asio::awaitable<SendResult> MenuActor::handle_click(const std::string& id) {
    quorel_log::debug(kMenuTarget, "Received menu item clicked event: {}", id);
    // Both maps may hold the id (a context menu reusing an application
    // entry's id): the application menu's command goes first.
    for (const Commands* commands : {&app_commands_, &context_commands_}) {
        // An id in both maps sends both commands, the application's first; an id in neither sends
        // nothing and still counts as success. A failed send returns at once, so a second command
        // is not tried.
        auto found = commands->find(id);
        if (found == commands->end()) {
            continue;
        }
        // Copied, not moved, because the entry stays in the map and the same item can be clicked
        // again.
        quorel_store::GenericCommand command = found->second;
        auto sent = co_await inputs_.commands.send(std::move(command));
        if (!sent) {
            co_return std::unexpected(std::string(sent.error().message()));
        }
    }
    co_return SendResult();
}

// Takes the pointer by value so that the coroutine frame owns the actor. Spawning actor->run()
// directly would keep only a bare this pointer, with nothing to hold the object.
boost::asio::awaitable<void> run_actor(std::shared_ptr<MenuActor> actor) { co_await actor->run(); }

}  // namespace

// The returned handle has only the sending end of the channel; the actor lives in the spawned
// coroutine and ends with it.
MenuActorHandle start(const quorel_async::Executor& executor, MenuActorInputs inputs) {
    auto [sender, receiver] = quorel_async::mpsc::channel<MenuActorRequest>(kRequestCapacity);
    auto actor = std::make_shared<MenuActor>(std::move(inputs), std::move(receiver));
    quorel_async::spawn(executor, run_actor(std::move(actor)));
    return MenuActorHandle(std::move(sender));
}

MenuActorHandle spawn(const quorel_async::Executor& executor, std::shared_ptr<quorel_store_core::StoreManager> store,
                      const window::WindowActorHandle& window, CommandSender commands) {
    // Must come before the store pointer is moved into the inputs. Both subscriptions are taken
    // here, before the loop is spawned, and not on its first turn.
    auto store_updates = store->subscribe();
    MenuActorInputs inputs{std::move(store), std::move(store_updates), window, window.subscribe(),
                           std::move(commands)};
    return start(executor, std::move(inputs));
}

}  // namespace quorel::process::main::runtime::actors::menu

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::menu::MenuActorRequest);
