#pragma once

// How the rest of the program reaches the windows. The windows live on the
// thread that runs the window manager's event loop; other threads post
// requests, stamped with the moment they were made, to the loop's queue,
// which wakes the loop, and learn what happened from the manager's two
// broadcasts (quorel_window/events.hpp).
//
// Nothing here needs the toolkit or a display: a loop without windows can
// drain the same queue behind the same handle.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/oneshot.hpp"
#include "quorel_json/value.hpp"
#include "quorel_store/framebuffer_view.hpp"
#include "quorel_window/events.hpp"
#include "quorel_window/menu.hpp"
#include "quorel_window/window_options.hpp"

namespace quorel_sample {
class VideoSample;
}

namespace quorel_store {
struct MainEventPayload;
}

namespace quorel_window::handle {

inline constexpr std::string_view kHandleTarget = "quorel_window::handle";

// The new window's id, or why it could not be made.
using CreateWindowResult = std::expected<std::uint32_t, std::string>;

// One frame for the compositor, under the name of the channel it belongs to.
struct ChannelFrame {
    std::string channel;
    std::shared_ptr<const quorel_sample::VideoSample> sample;
};

namespace request {
struct CreateWindow {
    window::WindowOptions options;
    // Absent: the requester learns of a failure only from the log.
    std::optional<quorel_async::oneshot::Sender<CreateWindowResult>> reply;
};
struct UpdateFramebufferViews {
    std::uint32_t window_id = 0;
    std::vector<quorel_store::FramebufferView> views;
};
struct PushChannelData {
    std::vector<ChannelFrame> entries;
};
struct ToggleMaximize {
    std::uint32_t window_id = 0;
};
struct StartDragging {
    std::uint32_t window_id = 0;
};
struct OpenDevtools {};
struct Show {
    std::uint32_t window_id = 0;
};
struct Hide {
    std::uint32_t window_id = 0;
};
struct Close {
    std::uint32_t window_id = 0;
};
struct Minimize {
    std::uint32_t window_id = 0;
};
struct UpdateAppMenu {
    menu::WindowMenu menu;
};
struct ShowContextMenu {
    std::uint32_t window_id = 0;
    menu::WindowMenu menu;
};
struct ShowMenu {
    std::uint32_t window_id = 0;
};
// Logical pixels.
struct SetMinSize {
    std::uint32_t window_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct SetSize {
    std::uint32_t window_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Absent means opaque.
struct SetTransparency {
    std::uint32_t window_id = 0;
    std::optional<double> transparency;
};
struct Shortcut {
    bool ctrl = false;
    bool shift = false;
    bool meta = false;
    bool alt = false;
    std::string code;
};
struct Exit {};
struct Activate {
    std::uint32_t window_id = 0;
};
struct StaleSnapshot {
    std::uint32_t window_id = 0;
};
// Absent window id: every window.
struct SendIpcMessage {
    std::optional<std::uint32_t> window_id;
    quorel_json::JsonValue message;
};
}  // namespace request

struct WindowRequest {
    std::variant<request::CreateWindow, request::UpdateFramebufferViews, request::PushChannelData,
                 request::ToggleMaximize, request::StartDragging, request::OpenDevtools, request::Show, request::Hide,
                 request::Close, request::Minimize, request::UpdateAppMenu, request::ShowContextMenu,
                 request::ShowMenu, request::SetMinSize, request::SetSize, request::SetTransparency,
                 request::Shortcut, request::Exit, request::Activate, request::StaleSnapshot,
                 request::SendIpcMessage>
        value;
};

// The variant's name, such as "Show".
std::string_view name(const WindowRequest& request);

using Clock = std::chrono::steady_clock;

// Channel data older than this is worthless by the time it would be drawn.
inline constexpr std::chrono::milliseconds kStaleAfter{100};

struct WindowManagerPacket {
    WindowRequest request;
    Clock::time_point created_at;

    // Stamped now.
    static WindowManagerPacket make(WindowRequest request);

    // Only channel data goes stale, once strictly more than 100 ms old.
    bool is_stale(Clock::time_point now) const;
    bool is_stale() const { return is_stale(Clock::now()); }
};

// A post after the loop has ended; the packet comes back.
struct EventLoopClosed {
    WindowManagerPacket packet;
    static std::string_view message() { return "event loop closed"; }
};

// The event loop's queue: unbounded, filled from any thread, drained by the
// loop's thread in posting order. The one lock guards the packets and the
// closed flag: posting and draining happen on different threads.
class EventLoopQueue {
public:
    // Called under the queue's lock when a post finds the loop not yet woken
    // since it last found the queue empty; it must only signal the loop (it
    // must not touch the queue). Once `close` has returned it is never called
    // again.
    using Waker = std::function<void()>;

    void set_waker(Waker waker);

    std::expected<void, EventLoopClosed> post(WindowManagerPacket packet);

    // The oldest packet, or none when the queue is empty (the next post wakes
    // the loop again).
    std::optional<WindowManagerPacket> try_pop();
    // Blocks until a packet arrives; none once the queue is closed and empty.
    std::optional<WindowManagerPacket> wait_pop();

    // The loop has ended: later posts fail. Returns what was still queued,
    // for the caller to drop.
    std::deque<WindowManagerPacket> close();
    bool is_closed() const;

private:
    // Any thread posts; the window loop's thread pops and closes. Everything
    // below is under it.
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<WindowManagerPacket> packets_;
    Waker waker_;
    bool closed_ = false;
    bool woken_ = false;
};

// The posting end of the loop's queue; cheap to copy, usable from any thread.
class EventLoopProxy {
public:
    explicit EventLoopProxy(std::shared_ptr<EventLoopQueue> queue) : queue_(std::move(queue)) {}

    std::expected<void, EventLoopClosed> send_event(WindowManagerPacket packet) const {
        return queue_->post(std::move(packet));
    }

    const std::shared_ptr<EventLoopQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<EventLoopQueue> queue_;
};

// What every actor that talks to windows holds; copies talk to the same
// manager. Every operation but `create_window` and `send_ipc_message` only
// posts and returns; a post after the loop has ended is logged ("failed to
// send packet to window manager event loop: ...") and dropped.
class WindowManagerHandle {
public:
    WindowManagerHandle(EventLoopProxy proxy, ManagerEventSender events, IpcEventSender ipc_events);

    // Waits for the manager's answer; fails with the manager's creation error,
    // or with "channel closed" when the loop has ended.
    boost::asio::awaitable<CreateWindowResult> create_window(window::WindowOptions options) const;
    // Fails only when the payload has no JSON form; nothing is posted then.
    // A window id that names no window is not an error.
    std::expected<void, std::string> send_ipc_message(std::optional<std::uint32_t> window_id,
                                                      const quorel_store::MainEventPayload& payload) const;
    void push_channel_data(std::vector<ChannelFrame> entries) const;
    void open_devtools() const;
    void show(std::uint32_t window_id) const;
    void hide(std::uint32_t window_id) const;
    void set_transparency(std::uint32_t window_id, std::optional<double> transparency) const;
    void close(std::uint32_t window_id) const;
    void exit() const;
    void update_app_menu(menu::WindowMenu menu) const;
    void show_context_menu(std::uint32_t window_id, menu::WindowMenu menu) const;
    void show_menu(std::uint32_t window_id) const;
    void activate(std::uint32_t window_id) const;

    // Stamps and posts any request.
    void send_packet(WindowRequest request) const;

    // Receivers of the events sent from now on.
    ManagerEventReceiver subscribe_events() const { return events_.subscribe(); }
    IpcEventReceiver subscribe_ipc() const { return ipc_events_.subscribe(); }

    const EventLoopProxy& proxy() const { return proxy_; }
    const ManagerEventSender& events() const { return events_; }
    const IpcEventSender& ipc_events() const { return ipc_events_; }

private:
    EventLoopProxy proxy_;
    ManagerEventSender events_;
    IpcEventSender ipc_events_;
};

// A new queue with its handle: both broadcasts made (capacity 128) with no
// subscriber yet. The loop that drains `queue` sets its waker, and closes it
// when it ends.
struct WindowManagerChannels {
    WindowManagerHandle handle;
    std::shared_ptr<EventLoopQueue> queue;
};
WindowManagerChannels make_channels();

}  // namespace quorel_window::handle
