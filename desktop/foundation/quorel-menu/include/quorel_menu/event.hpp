#pragma once

// The process-wide channel on which activated menu items are reported. It is
// created on first use and lives until the process ends; every receiver is an
// end of the same channel, so each event reaches one receiver only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorel_menu {

using ItemId = std::string;

class MenuEventReceiver;

struct MenuEvent {
    ItemId id;

    static MenuEventReceiver receiver();
    // Never blocks.
    static void send(MenuEvent event);
};

class MenuEventReceiver {
public:
    // Blocks until an event arrives.
    MenuEvent recv();
    std::optional<MenuEvent> try_recv();
    std::optional<MenuEvent> recv_timeout(std::chrono::milliseconds timeout);

    struct Channel;

private:
    friend struct MenuEvent;
    explicit MenuEventReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<Channel> channel_;
};

}  // namespace quorel_menu
