#include "quorel_menu/event.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quorel_menu {

// Unbounded: activation on the event-loop thread must never wait for the
// thread that forwards the events.
// The event loop's thread pushes, the receiver's thread takes; `events` is
// under `mutex`.
struct MenuEventReceiver::Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<MenuEvent> events;
};

namespace {

const std::shared_ptr<MenuEventReceiver::Channel>& event_channel() {
    static const auto channel = std::make_shared<MenuEventReceiver::Channel>();
    return channel;
}

}  // namespace

MenuEventReceiver MenuEvent::receiver() { return MenuEventReceiver(event_channel()); }

void MenuEvent::send(MenuEvent event) {
    const auto& channel = event_channel();
    {
        const std::lock_guard lock(channel->mutex);
        channel->events.push_back(std::move(event));
    }
    channel->ready.notify_one();
}

MenuEvent MenuEventReceiver::recv() {
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait(lock, [&] { return !channel_->events.empty(); });
    MenuEvent event = std::move(channel_->events.front());
    channel_->events.pop_front();
    return event;
}

std::optional<MenuEvent> MenuEventReceiver::try_recv() {
    const std::lock_guard lock(channel_->mutex);
    if (channel_->events.empty()) {
        return std::nullopt;
    }
    MenuEvent event = std::move(channel_->events.front());
    channel_->events.pop_front();
    return event;
}

std::optional<MenuEvent> MenuEventReceiver::recv_timeout(std::chrono::milliseconds timeout) {
    std::unique_lock lock(channel_->mutex);
    if (!channel_->ready.wait_for(lock, timeout, [&] { return !channel_->events.empty(); })) {
        return std::nullopt;
    }
    MenuEvent event = std::move(channel_->events.front());
    channel_->events.pop_front();
    return event;
}

}  // namespace quorel_menu
