// The window actor's handle: its requests, the two that await a window id,
// and the main-window invisibility lock.

#include "quorel/process/main/runtime/actors/window/handle.hpp"

#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors {

namespace window {
namespace {
constexpr std::string_view kWindowHandleTarget = "quorel::process::main::runtime::actors::window";

template <class T>
boost::asio::awaitable<std::expected<T, std::string>> await_reply(
    quorel_async::mpsc::Sender<WindowActorRequest> requests, WindowActorRequest request,
    quorel_async::oneshot::Receiver<T> reply) {
    auto sent = co_await requests.send(std::move(request));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    auto answer = co_await reply.recv();
    if (!answer) {
        co_return std::unexpected(std::string(answer.error().message()));
    }
    co_return std::move(*answer);
}

boost::asio::awaitable<void> release_lock(WindowActorHandle window) {
    auto released = co_await window.release_main_window_invisibility_lock();
    if (!released) {
        quorel_log::error(kWindowHandleTarget, "Failed to release main window invisibility lock: {}", released.error());
    }
}
}  // namespace

boost::asio::awaitable<std::expected<std::uint32_t, std::string>> WindowActorHandle::create_main_window() const {
    auto [reply, answer] = quorel_async::oneshot::channel<std::uint32_t>();
    return await_reply(requests_, {request::CreateMainWindow{std::move(reply)}}, std::move(answer));
}
boost::asio::awaitable<SendResult> WindowActorHandle::exit() const {
    return send_request(requests_, {request::Exit{}});
}
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> WindowActorHandle::open_recorder_window(
    bool floating) const {
    auto [reply, answer] = quorel_async::oneshot::channel<std::uint32_t>();
    return await_reply(requests_, {request::CreateRecorderWindow{floating, std::move(reply)}}, std::move(answer));
}
boost::asio::awaitable<SendResult> WindowActorHandle::close_recorder_window() const {
    return send_request(requests_, {request::CloseRecorderWindows{}});
}
boost::asio::awaitable<SendResult> WindowActorHandle::activate_main_window() const {
    return send_request(requests_, {request::ActivateMainWindow{}});
}
boost::asio::awaitable<std::expected<MainWindowInvisibilityLock, std::string>>
WindowActorHandle::acquire_main_window_invisibility_lock() const {
    auto [reply, answer] = quorel_async::oneshot::channel<std::monostate>();
    WindowActorRequest request(request::AcquireMainWindowInvisibilityLock{std::move(reply)});
    CO_TRY(co_await await_reply(requests_, std::move(request), std::move(answer)));
    auto executor = co_await boost::asio::this_coro::executor;
    co_return MainWindowInvisibilityLock(std::move(executor), *this);
}
boost::asio::awaitable<SendResult> WindowActorHandle::release_main_window_invisibility_lock() const {
    return send_request(requests_, {request::ReleaseMainWindowInvisibilityLock{}});
}
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> WindowActorHandle::open_teleprompter_window() const {
    auto [reply, answer] = quorel_async::oneshot::channel<std::uint32_t>();
    return await_reply(requests_, {request::CreateTeleprompterWindow{std::move(reply)}}, std::move(answer));
}
boost::asio::awaitable<SendResult> WindowActorHandle::close_teleprompter_window() const {
    return send_request(requests_, {request::CloseTeleprompterWindow{}});
}
boost::asio::awaitable<SendResult> WindowActorHandle::set_teleprompter_transparency(
    std::optional<double> transparency) const {
    return send_request(requests_, {request::SetTeleprompterTransparency{transparency}});
}
boost::asio::awaitable<SendResult> WindowActorHandle::open_devtools() const {
    return send_request(requests_, {request::OpenDevtools{}});
}
std::expected<void, std::string> WindowActorHandle::try_push_frames(
    std::vector<quorel_window::handle::ChannelFrame> frames) const {
    auto sent = requests_.try_send(WindowActorRequest(request::PushFrames{std::move(frames)}));
    if (!sent && !sent.error().is_full()) {
        return std::unexpected(std::string("window actor request channel closed"));
    }
    return {};
}
boost::asio::awaitable<SendResult> WindowActorHandle::audio_stats(std::uint32_t window, float peak,
                                                                  std::string source_id) const {
    return send_request(requests_, {request::AudioStats{window, peak, std::move(source_id)}});
}
boost::asio::awaitable<SendResult> WindowActorHandle::update_app_menu(quorel_window::menu::WindowMenu menu) const {
    return send_request(requests_, {request::UpdateAppMenu{std::move(menu)}});
}
boost::asio::awaitable<SendResult> WindowActorHandle::show_context_menu(std::uint32_t window,
                                                                        quorel_window::menu::WindowMenu menu) const {
    return send_request(requests_, {request::ShowContextMenu{window, std::move(menu)}});
}
boost::asio::awaitable<SendResult> WindowActorHandle::show_app_menu(std::uint32_t window) const {
    return send_request(requests_, {request::ShowAppMenu{window}});
}

MainWindowInvisibilityLock::MainWindowInvisibilityLock(quorel_async::Executor executor, WindowActorHandle window)
    : held_(std::make_unique<Held>(Held{std::move(executor), std::move(window)})) {}

MainWindowInvisibilityLock::~MainWindowInvisibilityLock() {
    if (held_) {
        quorel_async::spawn(held_->executor, release_lock(std::move(held_->window)));
    }
}
}  // namespace window

}  // namespace quorel::process::main::runtime::actors
