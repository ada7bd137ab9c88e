/*
 * Carries requests from any holder of a handle to the window manager's event loop, and gives
 * events and requests names by their variant index. Handle methods wrap their arguments in a
 * request, stamp it with the time and post it to a mutex-guarded queue, which the loop empties by
 * polling or by blocking. A waker is called once per batch of posts rather than once per packet.
 * After the queue is closed, posting fails and the handle logs this instead of reporting it to its
 * caller.
 */
#include "quorel_window/handle.hpp"

#include <array>

#include "quorel_log/log.hpp"

namespace quorel_window {

namespace {
// Looked up by variant index, so the order must follow the alternatives of ManagerEvent; a new
// alternative needs its name at the same place.
constexpr std::array<std::string_view, 10> kManagerEventNames = {
    "OpenFileRequested", "DeepLinkRequested",       "CloseWindowRequested", "CriticalError", "MenuClicked",
    "WindowMoved",       "WindowResized",           "WindowVisibilityChanged", "WindowClosed", "StaleSnapshot"};
// Follows the order of the alternatives of WindowRequest, in the same way.
constexpr std::array<std::string_view, 21> kWindowRequestNames = {
    "CreateWindow",  "UpdateFramebufferViews", "PushChannelData", "ToggleMaximize", "StartDragging",
    "OpenDevtools",  "Show",                   "Hide",            "Close",          "Minimize",
    "UpdateAppMenu", "ShowContextMenu",        "ShowMenu",        "SetMinSize",     "SetSize",
    "SetTransparency", "Shortcut",             "Exit",            "Activate",       "StaleSnapshot",
    "SendIpcMessage"};
constexpr std::string_view kManagerEventTarget = "quorel_window::manager";
}  // namespace

std::string_view name(const ManagerEvent& event) { return kManagerEventNames[event.value.index()]; }

void manager::send_event(const ManagerEventSender& events, ManagerEvent event) {
    if (auto sent = events.send(std::move(event)); !sent) {
        quorel_log::error(kManagerEventTarget, "Unable to send manager event: {}", sent.error().message());
    }
}

namespace handle {

std::string_view name(const WindowRequest& request) { return kWindowRequestNames[request.value.index()]; }

WindowManagerPacket WindowManagerPacket::make(WindowRequest request) {
    return WindowManagerPacket{std::move(request), Clock::now()};
}

// Only pushed channel data can expire; requests of other kinds are kept however late they are. An
// age of exactly kStaleAfter is not yet stale.
bool WindowManagerPacket::is_stale(Clock::time_point now) const {
    if (!std::holds_alternative<request::PushChannelData>(request.value)) {
        return false;
    }
    return now - created_at > kStaleAfter;
}

// The waker runs with the mutex held, here and in post(), so it must not call back into this
// queue: the mutex is not recursive and the thread would block on itself.
void EventLoopQueue::set_waker(Waker waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
    // A post that came before the waker finds the loop not yet told.
    woken_ = false;
    if (!packets_.empty() && waker_ && !closed_) {
        woken_ = true;
        waker_();
    }
}

// On a closed queue the packet travels back inside the error, so the caller still owns it and
// whatever it contains.
std::expected<void, EventLoopClosed> EventLoopQueue::post(WindowManagerPacket packet) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return std::unexpected(EventLoopClosed{std::move(packet)});
    }
    packets_.push_back(std::move(packet));
    // woken_ means the loop has been told and has not yet found the queue empty. Three posts in a
    // row therefore cause one wake, and the loop is expected to pop until nothing is left.
    if (!woken_ && waker_) {
        woken_ = true;
        waker_();
    }
    posted_.notify_one();
    return {};
}

std::optional<WindowManagerPacket> EventLoopQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) {
        // Finding the queue empty re-arms the waker. A polling loop that stops earlier leaves
        // woken_ set, and later posts would not wake it.
        woken_ = false;
        return std::nullopt;
    }
    WindowManagerPacket packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
}

// Blocks until there is a packet or the queue is closed, so an empty result means closed. It does
// not touch woken_; only try_pop() and set_waker() re-arm the waker.
std::optional<WindowManagerPacket> EventLoopQueue::wait_pop() {
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [this] { return !packets_.empty() || closed_; });
    if (packets_.empty()) {
        return std::nullopt;
    }
    WindowManagerPacket packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
}

// Hands the unprocessed packets to the caller, so they are not destroyed under the lock. Blocked
// wait_pop() calls wake, find nothing and return empty; a second close returns an empty list.
std::deque<WindowManagerPacket> EventLoopQueue::close() {
    std::deque<WindowManagerPacket> left;
    std::lock_guard lock(mutex_);
    closed_ = true;
    waker_ = nullptr;
    left.swap(packets_);
    posted_.notify_all();
    return left;
}

bool EventLoopQueue::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

WindowManagerHandle::WindowManagerHandle(EventLoopProxy proxy, ManagerEventSender events, IpcEventSender ipc_events)
    : proxy_(std::move(proxy)), events_(std::move(events)), ipc_events_(std::move(ipc_events)) {}

void WindowManagerHandle::send_packet(WindowRequest request) const {
    if (auto posted = proxy_.send_event(WindowManagerPacket::make(std::move(request))); !posted) {
        quorel_log::error(kHandleTarget, "failed to send packet to window manager event loop: {}",
                          EventLoopClosed::message());
    }
}

// An asio awaitable starts when it is awaited, so nothing is posted before that. The reply end
// travels in the packet while this coroutine waits on the other end; a failed receive becomes the
// error text, and otherwise the manager's own result is returned.
boost::asio::awaitable<CreateWindowResult> WindowManagerHandle::create_window(window::WindowOptions options) const {
    auto [reply, answer] = quorel_async::oneshot::channel<CreateWindowResult>();
    send_packet(WindowRequest{request::CreateWindow{std::move(options), std::move(reply)}});
    auto result = co_await answer.recv();
    if (!result) {
        co_return std::unexpected(std::string(result.error().message()));
    }
    co_return std::move(*result);
}

void WindowManagerHandle::push_channel_data(std::vector<ChannelFrame> entries) const {
    send_packet(WindowRequest{request::PushChannelData{std::move(entries)}});
}
void WindowManagerHandle::open_devtools() const { send_packet(WindowRequest{request::OpenDevtools{}}); }
void WindowManagerHandle::show(std::uint32_t window_id) const { send_packet(WindowRequest{request::Show{window_id}}); }
void WindowManagerHandle::hide(std::uint32_t window_id) const { send_packet(WindowRequest{request::Hide{window_id}}); }
void WindowManagerHandle::set_transparency(std::uint32_t window_id, std::optional<double> transparency) const {
    send_packet(WindowRequest{request::SetTransparency{window_id, transparency}});
}
void WindowManagerHandle::close(std::uint32_t window_id) const {
    send_packet(WindowRequest{request::Close{window_id}});
}
void WindowManagerHandle::exit() const { send_packet(WindowRequest{request::Exit{}}); }
void WindowManagerHandle::update_app_menu(menu::WindowMenu menu) const {
    send_packet(WindowRequest{request::UpdateAppMenu{std::move(menu)}});
}
void WindowManagerHandle::show_context_menu(std::uint32_t window_id, menu::WindowMenu menu) const {
    send_packet(WindowRequest{request::ShowContextMenu{window_id, std::move(menu)}});
}
void WindowManagerHandle::show_menu(std::uint32_t window_id) const {
    send_packet(WindowRequest{request::ShowMenu{window_id}});
}
void WindowManagerHandle::activate(std::uint32_t window_id) const {
    send_packet(WindowRequest{request::Activate{window_id}});
}

// The handle's proxy and the returned queue pointer refer to one queue, so what the handle posts
// is what the loop pops. The first receiver of each broadcast channel is dropped on return.
WindowManagerChannels make_channels() {
    auto [events, first_event_receiver] = quorel_async::broadcast::channel<ManagerEvent>(kManagerEventCapacity);
    auto [ipc_events, first_ipc_receiver] = quorel_async::broadcast::channel<IpcEvent>(kIpcEventCapacity);
    auto queue = std::make_shared<EventLoopQueue>();
    return WindowManagerChannels{
        WindowManagerHandle(EventLoopProxy(queue), std::move(events), std::move(ipc_events)), queue};
}

}  // namespace handle
}  // namespace quorel_window
