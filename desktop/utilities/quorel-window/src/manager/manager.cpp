#include "quorel_window/manager.hpp"

#include <gtk/gtk.h>

#include <map>
#include <system_error>

#include "manager/menu_thread.hpp"
#include "quorel_dialog/dialog_host.hpp"
#include "quorel_log/log.hpp"
#include "quorel_menu/event.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_window/gpu.hpp"
#include "quorel_window/menu.hpp"
#include "window/window.hpp"

namespace quorel_window {
namespace {

constexpr std::string_view kManagerTarget = "quorel_window::manager";
constexpr auto kSkipReportPeriod = std::chrono::seconds(10);

namespace request = handle::request;
using window::ShellEvent;

struct WakeSource {
    GSource source;
    WindowManager::Impl* manager;
};

gboolean dispatch_packets(GSource* source, GSourceFunc, gpointer);

GSourceFuncs kWakeSourceFuncs = {nullptr, nullptr, dispatch_packets, nullptr, nullptr, nullptr};

}  // namespace

void manager::run_menu_manager_thread(const NextMenuEvent& next, ManagerEventSender events) {
    while (std::optional<quorel_menu::MenuEvent> event = next()) {
        send_event(events, ManagerEvent{manager_event::MenuClicked{std::move(event->id)}});
    }
}

struct WindowManager::Impl {
    WindowManagerOptions options;
    handle::WindowManagerChannels channels;
    resource::ResourceManager resources;
    std::shared_ptr<gpu::GpuContext> gpu;
    std::unique_ptr<menu::AppMenu> app_menu;
    std::map<std::uint32_t, std::unique_ptr<window::Window>> windows;
    std::uint32_t next_window_id = 0;
    // The window being made: its own early events are not for the manager.
    std::uint32_t creating = 0;
    std::int32_t skipped_requests = 0;
    handle::Clock::time_point last_skip_report;
    GMainLoop* loop = nullptr;
    bool exiting = false;

    Impl(WindowManagerOptions o, handle::WindowManagerChannels c, resource::ResourceManager r)
        : options(std::move(o)), channels(std::move(c)), resources(std::move(r)) {}

    void send(ManagerEvent event) const { manager::send_event(channels.handle.events(), std::move(event)); }

    window::Window* find(std::uint32_t id, std::string_view unknown_message) {
        auto found = windows.find(id);
        if (found == windows.end()) {
            if (!unknown_message.empty()) {
                quorel_log::warn(kManagerTarget, "{}{}", unknown_message, id);
            }
            return nullptr;
        }
        return found->second.get();
    }

    void handle_packet(handle::WindowManagerPacket packet);
    // The requests addressed to one window; false for any other kind.
    bool handle_window_request(handle::WindowRequest& window_request);
    // The manager's own requests: windows made and closed, the pictures and
    // messages for all windows, the app menu, the exit.
    void handle_manager_request(handle::WindowRequest& window_request);
    void create_window(request::CreateWindow create);
    void on_shell_event(std::uint32_t id, ShellEvent event);
};

namespace {

gboolean dispatch_packets(GSource* source, GSourceFunc, gpointer) {
    WindowManager::Impl& manager = *reinterpret_cast<WakeSource*>(source)->manager;
    g_source_set_ready_time(source, -1);
    while (!manager.exiting) {
        auto packet = manager.channels.queue->try_pop();
        if (!packet) {
            break;
        }
        manager.handle_packet(std::move(*packet));
    }
    return G_SOURCE_CONTINUE;
}

template <class T>
void log_failure(std::string_view prefix, const std::expected<void, T>& result) {
    if (!result) {
        if constexpr (std::is_same_v<T, std::string>) {
            quorel_log::error(kManagerTarget, "{}{}", prefix, result.error());
        } else {
            quorel_log::error(kManagerTarget, "{}{}", prefix, result.error().message);
        }
    }
}

}  // namespace

void WindowManager::Impl::create_window(request::CreateWindow create) {
    const std::uint32_t id = ++next_window_id;
    creating = id;
    const handle::WindowManagerHandle& handle = channels.handle;
    auto made = window::Window::create(
        std::move(create.options),
        window::WindowContext{id, options.version, ipc::IpcSink{handle.proxy(), handle.ipc_events()},
                              resources.handle(), gpu,
                              [this](std::uint32_t window_id, ShellEvent event) { on_shell_event(window_id, event); }});
    creating = 0;
    if (!made) {
        quorel_log::error(kManagerTarget, "Unable to create window: {}", made.error());
        if (create.reply) {
            if (auto sent = std::move(*create.reply).send(std::unexpected(made.error())); !sent) {
                quorel_log::error(kManagerTarget, "Unable to send window creation result: Err({:?})", made.error());
            }
        }
        return;
    }
    log_failure("Unable to resize window: ", (*made)->resize());
    menu::init_app_menu(*app_menu, (*made)->gtk_window());
    windows.emplace(id, std::move(*made));
    if (create.reply) {
        if (auto sent = std::move(*create.reply).send(id); !sent) {
            quorel_log::error(kManagerTarget, "Unable to send window creation result: Ok({})", id);
        }
    }
}

void WindowManager::Impl::on_shell_event(std::uint32_t id, ShellEvent event) {
    if (id == creating) {
        return;
    }
    switch (event) {
        case ShellEvent::Resized:
            if (auto* w = find(id, "Requested resize for unknown internal window id: ")) {
                if (auto refit = w->resize(); !refit) {
                    log_failure("Unable to resize window: ", refit);
                } else {
                    const auto size = w->content_size();
                    send(ManagerEvent{manager_event::WindowResized{id, size.width, size.height}});
                }
            }
            return;
        case ShellEvent::Moved:
            if (auto* w = find(id, "Received move event for unknown internal window id: ")) {
                const auto [x, y] = w->outer_position();
                send(ManagerEvent{manager_event::WindowMoved{id, x, y}});
            }
            return;
        case ShellEvent::CloseRequested:
            if (find(id, "Requested close for unknown internal window id: ") != nullptr) {
                send(ManagerEvent{manager_event::CloseWindowRequested{id}});
            }
            return;
        case ShellEvent::ScaleFactorChanged:
            if (auto* w = find(id, "Requested scale factor change for unknown internal window id: ")) {
                log_failure("Unable to resize window: ", w->resize());
            }
            return;
        case ShellEvent::ThemeChanged:
            if (auto* w = find(id, "Requested theme change for unknown internal window id: ")) {
                log_failure("Unable to refresh theme: ", w->apply_theme());
            }
            return;
    }
}

void WindowManager::Impl::handle_packet(handle::WindowManagerPacket packet) {
    const auto now = handle::Clock::now();
    if (now - last_skip_report > kSkipReportPeriod && skipped_requests > 0) {
        quorel_log::warn(kManagerTarget, "Skipped {} window requests", skipped_requests);
        skipped_requests = 0;
        last_skip_report = now;
    }
    if (packet.is_stale(now)) {
        ++skipped_requests;
        return;
    }
    if (!handle_window_request(packet.request)) {
        handle_manager_request(packet.request);
    }
}

bool WindowManager::Impl::handle_window_request(handle::WindowRequest& window_request) {
    auto& value = window_request.value;
    if (auto* r = std::get_if<request::ToggleMaximize>(&value)) {
        if (auto* w = find(r->window_id, "Requested maximize for unknown window id: ")) {
            w->toggle_maximize();
        }
        return true;
    }
    if (auto* r = std::get_if<request::StartDragging>(&value)) {
        if (auto* w = find(r->window_id, "Requested dragging for unknown window id: ")) {
            log_failure("Unable to start dragging: ", w->drag());
        }
        return true;
    }
    if (auto* r = std::get_if<request::Show>(&value)) {
        if (auto* w = find(r->window_id, "Requested show for unknown window id: ")) {
            w->show();
            send(ManagerEvent{manager_event::WindowVisibilityChanged{r->window_id, true}});
        }
        return true;
    }
    if (auto* r = std::get_if<request::Hide>(&value)) {
        if (auto* w = find(r->window_id, "Requested hide for unknown window id: ")) {
            w->hide();
            send(ManagerEvent{manager_event::WindowVisibilityChanged{r->window_id, false}});
        }
        return true;
    }
    if (auto* r = std::get_if<request::Minimize>(&value)) {
        if (auto* w = find(r->window_id, "Requested minimize for unknown window id: ")) {
            w->minimize();
        }
        return true;
    }
    if (auto* r = std::get_if<request::ShowContextMenu>(&value)) {
        if (auto* w = find(r->window_id, "Requested context menu for unknown window id: ")) {
            log_failure("Unable to show context menu: ", menu::build_menu(r->menu, w->gtk_window()));
        }
        return true;
    }
    if (auto* r = std::get_if<request::ShowMenu>(&value)) {
        if (auto* w = find(r->window_id, "Requested show menu for unknown window id: ")) {
            menu::show_app_menu_popup(*app_menu, w->gtk_window());
        }
        return true;
    }
    if (auto* r = std::get_if<request::SetMinSize>(&value)) {
        if (auto* w = find(r->window_id, "Requested set min size for unknown window id: ")) {
            w->set_min_size(r->width, r->height);
        }
        return true;
    }
    if (auto* r = std::get_if<request::SetSize>(&value)) {
        if (auto* w = find(r->window_id, "Requested set size for unknown window id: ")) {
            w->set_size(r->width, r->height);
        }
        return true;
    }
    if (auto* r = std::get_if<request::SetTransparency>(&value)) {
        if (auto* w = find(r->window_id, "Requested set transparency for unknown window id: ")) {
            w->set_transparency(r->transparency.value_or(0.0));
        }
        return true;
    }
    if (auto* r = std::get_if<request::Activate>(&value)) {
        if (auto* w = find(r->window_id, "Requested activate for unknown window id: ")) {
            w->activate();
        }
        return true;
    }
    return false;
}

void WindowManager::Impl::handle_manager_request(handle::WindowRequest& window_request) {
    auto& value = window_request.value;
    if (auto* r = std::get_if<request::CreateWindow>(&value)) {
        create_window(std::move(*r));
    } else if (auto* r = std::get_if<request::UpdateFramebufferViews>(&value)) {
        if (auto* w = find(r->window_id, "Requested framebuffer update for unknown window id: ")) {
            log_failure("Unable to update framebuffer views: ", w->update_framebuffer_views(std::move(r->views)));
        }
    } else if (auto* r = std::get_if<request::PushChannelData>(&value)) {
        for (auto& entry : r->entries) {
            if (entry.sample) {
                log_failure("Unable to push channel data: ",
                            gpu::push_texture(*gpu, std::move(entry.channel), *entry.sample));
            }
        }
        for (auto& [id, w] : windows) {
            log_failure("Unable to redraw window: ", w->render());
        }
    } else if (std::holds_alternative<request::OpenDevtools>(value)) {
        // The build has no developer tools; accepted, and nothing happens.
    } else if (auto* r = std::get_if<request::Close>(&value)) {
        windows.erase(r->window_id);
        send(ManagerEvent{manager_event::WindowClosed{r->window_id}});
    } else if (auto* r = std::get_if<request::UpdateAppMenu>(&value)) {
        log_failure("Unable to update app menu: ", app_menu->set_items(std::move(r->menu.items)));
    } else if (auto* r = std::get_if<request::Shortcut>(&value)) {
        log_failure("Unable to handle shortcut: ",
                    app_menu->handle_shortcut(menu::ShortcutKeys{r->ctrl, r->shift, r->meta, r->alt, r->code}));
    } else if (std::holds_alternative<request::Exit>(value)) {
        exiting = true;
        g_main_loop_quit(loop);
    } else if (auto* r = std::get_if<request::StaleSnapshot>(&value)) {
        send(ManagerEvent{manager_event::StaleSnapshot{r->window_id}});
    } else if (auto* r = std::get_if<request::SendIpcMessage>(&value)) {
        if (r->window_id) {
            if (auto* w = find(*r->window_id, {})) {
                log_failure("Unable to send IPC message: ", w->forward_ipc(r->message));
            }
        } else {
            for (auto& [id, w] : windows) {
                log_failure("Unable to send IPC message: ", w->forward_ipc(r->message));
            }
        }
    }
}

std::expected<WindowManager, std::string> WindowManager::create(WindowManagerOptions options) {
    auto channels = handle::make_channels();
    ManagerEventSender events = channels.handle.events();
    auto resources = resource::ResourceManager::start(resource::ResourceManagerOptions{
        options.dev_ui, [events](std::string message) {
            // Nobody may listen yet; the event is then lost, and that is all.
            (void)events.send(ManagerEvent{
                manager_event::CriticalError{std::make_shared<const std::string>(std::move(message))}});
        },
        options.missing_ui_page});
    if (!resources) {
        return std::unexpected("failed to create resource manager: " + resources.error());
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("failed to initialize GTK: cannot open the display"));
    }
    auto impl = std::make_unique<Impl>(std::move(options), std::move(channels), std::move(*resources));
    quorel_log::info(kManagerTarget, "initializing GPU context...");
    impl->gpu = gpu::GpuContext::create();
    impl->app_menu = std::make_unique<menu::AppMenu>([events](const std::string& id) -> std::expected<void, menu::Error> {
        if (auto sent = events.send(ManagerEvent{manager_event::MenuClicked{id}}); !sent) {
            return std::unexpected(menu::Error{std::string(sent.error().message())});
        }
        return {};
    });
    try {
        // The menu library's channel lives as long as the process: the
        // thread does too, waiting in a receive nothing can end, so no owner
        // could join it.
        quorel_sys::spawn_thread("menu-manager", [events] {
            quorel_menu::MenuEventReceiver receiver = quorel_menu::MenuEvent::receiver();
            manager::run_menu_manager_thread([&receiver] { return std::optional(receiver.recv()); }, events);
        }).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(std::string("failed to spawn thread: ") + error.what());
    }
    return WindowManager(std::move(impl));
}

WindowManager::WindowManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowManager::WindowManager(WindowManager&&) noexcept = default;
WindowManager& WindowManager::operator=(WindowManager&&) noexcept = default;
WindowManager::~WindowManager() = default;

const handle::WindowManagerHandle& WindowManager::handle() const { return impl_->channels.handle; }
const resource::ResourceManagerHandle& WindowManager::resource_manager() const { return impl_->resources.handle(); }

void WindowManager::run() && {
    std::unique_ptr<Impl> impl = std::move(impl_);
    impl->last_skip_report = handle::Clock::now();
    impl->skipped_requests = 0;
    impl->next_window_id = 0;
    impl->loop = g_main_loop_new(nullptr, FALSE);
    GSource* source = g_source_new(&kWakeSourceFuncs, sizeof(WakeSource));
    reinterpret_cast<WakeSource*>(source)->manager = impl.get();
    g_source_set_ready_time(source, -1);
    g_source_attach(source, nullptr);
    impl->channels.queue->set_waker([source] { g_source_set_ready_time(source, 0); });
    // Every confirmation and file dialog of the process is shown on this
    // loop; without a host they would all answer "cancel" unseen.
    {
        const quorel_dialog::dialog_host::DialogHost dialogs;
        g_main_loop_run(impl->loop);
    }
    // What is still queued is dropped: a creation's requester learns of it
    // through its closed reply.
    impl->channels.queue->close();
    g_source_destroy(source);
    g_source_unref(source);
    impl->windows.clear();
    impl->app_menu.reset();
    g_main_loop_unref(impl->loop);
    impl->loop = nullptr;
}

}  // namespace quorel_window
