/*
 * Puts a transparent webview window over each display and blocks in a GLib main loop until an
 * event ends the picking. A page's message is parsed, applied to the shared state and, for a
 * cancel, confirm or error, queued for the loop; the state then goes back to the pages as a
 * script. The queued event reaches the handler later, from an idle source, and the handler fills
 * an outcome that is turned into the result once the loop has stopped. The queue has no lock, so
 * senders and loop must share the GTK thread.
 */
#include "quorel_screen_picker/picker.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "quorel_capture/screen_source.hpp"
#include "quorel_log/log.hpp"
#include "quorel_screen_picker/pick.hpp"
#include "quorel_store/service_messages.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_window/webview.hpp"

namespace quorel_screen_picker {

namespace store = quorel_store;

namespace picker {

namespace detail {

// Shared by the loop and its proxies, so a proxy that outlives the loop can still read `ended`.
// The pending source holds only a raw pointer to it, which is why the loop's destructor has to
// remove that source.
struct Queue {
    std::deque<Event> events;
    // Set only while `run` is running; an empty handler tells `dispatch` to leave the queue alone.
    EventLoop::Handler handler;
    GMainLoop* loop = nullptr;
    // Id of the pending idle source, 0 when there is none; it keeps a burst of sends down to one
    // source.
    guint wake = 0;
    bool exiting = false;
    bool ended = false;
};

}  // namespace detail

namespace {

constexpr std::string_view kTitle = "Quorel Screen Picker";

// Hands the queued events to the running loop's handler, one after the
// other; the events queued when an exit is asked for are still handled.
gboolean dispatch(gpointer data) {
    auto& queue = *static_cast<detail::Queue*>(data);
    // Cleared before any handler runs: the source is removed on return, and an event sent from now
    // on must be able to arm a new one.
    queue.wake = 0;
    // Reached when the source fires outside `run`. Before it, the events stay queued and `run`
    // wakes the loop again; after it, there is nothing left to hand out.
    if (!queue.handler) {
        return G_SOURCE_REMOVE;
    }
    while (!queue.events.empty()) {
        // The event is taken off the queue before the call, because the handler may send more
        // events; those land at the back and are handled by this same pass.
        const Event event = std::move(queue.events.front());
        queue.events.pop_front();
        ControlFlow flow = ControlFlow::Wait;
        queue.handler(event, flow);
        // Accumulated, so that a later event answered with Wait does not take back an exit.
        queue.exiting = queue.exiting || flow == ControlFlow::Exit;
    }
    if (queue.exiting) {
        g_main_loop_quit(queue.loop);
    }
    return G_SOURCE_REMOVE;
}

void wake(detail::Queue& queue) {
    // At the priority of the display's events: a page that animates keeps
    // the toolkit busy above idle priority, and its events would never come.
    if (queue.wake == 0) {
        queue.wake = g_idle_add_full(G_PRIORITY_DEFAULT, dispatch, &queue, nullptr);
    }
}

}  // namespace

std::expected<void, std::string> EventLoopProxy::send(Event event) const {
    // Refused rather than queued, since no handler would ever see it. Before `run` has started,
    // sending succeeds and the event waits.
    if (queue_->ended) {
        return std::unexpected(std::string("Tried to wake up a closed event loop"));
    }
    queue_->events.push_back(std::move(event));
    wake(*queue_);
    return {};
}

EventLoop::EventLoop() : queue_(std::make_shared<detail::Queue>()) {}

// Proxies may keep the queue alive after this, so it is marked as ended for them and its source is
// removed before it could fire on a queue that is gone.
EventLoop::~EventLoop() {
    queue_->ended = true;
    queue_->events.clear();
    if (queue_->wake != 0) {
        g_source_remove(queue_->wake);
        queue_->wake = 0;
    }
}

void EventLoop::run(Handler handler) {
    detail::Queue& queue = *queue_;
    // A loop runs once: a second call returns at once without touching its handler.
    if (queue.ended) {
        return;
    }
    queue.handler = std::move(handler);
    queue.loop = g_main_loop_new(nullptr, FALSE);
    // Covers events sent before the run whose source has already fired without a handler; if the
    // source is still pending, `wake` does nothing.
    if (!queue.events.empty()) {
        wake(queue);
    }
    g_main_loop_run(queue.loop);
    g_main_loop_unref(queue.loop);
    queue.loop = nullptr;
    // Releases whatever the handler captured, which may be references to the caller's locals.
    queue.handler = nullptr;
    queue.ended = true;
    queue.events.clear();
}

namespace {

// A display's window: undecorated, transparent, above the others on every
// workspace, covering the display, with the picker page in its webview.
class WebviewPage final : public PickerPage {
public:
    static std::expected<std::unique_ptr<WebviewPage>, std::string> create(
        const quorel_capture::linux::capture::screen::source::NativeScreenSource::Display& display,
        std::int32_t id, const std::shared_ptr<ScreenPickerContext>& context) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (window == nullptr) {
            return std::unexpected(std::string("Failed to create the picker window"));
        }
        // The page owns the window from here on, so its destructor also cleans up if a later step
        // throws.
        auto page = std::unique_ptr<WebviewPage>(new WebviewPage(window, id, context->proxy));
        GtkWindow* shell = GTK_WINDOW(window);
        gtk_window_set_title(shell, std::string(kTitle).c_str());
        gtk_window_set_resizable(shell, FALSE);
        gtk_window_set_decorated(shell, FALSE);
        gtk_widget_set_app_paintable(window, TRUE);
        // An alpha visual must be chosen before the window is realised, hence before it is shown.
        // Where the screen has none, the window keeps its default visual.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
            gtk_widget_set_visual(window, visual);
        }
        gtk_window_set_keep_above(shell, TRUE);
        gtk_window_stick(shell);

        // The page's messages reach the context through a weak reference:
        // the context does not own the windows, and a window does not keep
        // the context alive for its page.
        std::weak_ptr<ScreenPickerContext> weak = context;
        page->host_ = std::make_unique<quorel_window::webview::PageHost>(
            bridge_script(id, "physical"),
            [weak](std::string message) {
                if (auto shared = weak.lock()) {
                    handle_ipc(*shared, message);
                }
            },
            std::string(kTarget));
        WebKitWebView* view = page->host_->view();
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        const std::string html(page_html());
        // Without a base URI the document is loaded as about:blank, which is enough for a page
        // that refers to no other files.
        webkit_web_view_load_html(view, html.c_str(), nullptr);

        // GTK places and sizes windows in logical pixels; a window that is
        // not resizable takes its size from its size request.
        const int scale = std::max(1, gtk_widget_get_scale_factor(window));
        // With a scale of 2, a display at x 3840 that is 3840 pixels wide gives a window at x 1920
        // with a width of 1920. The lower bound of 1 keeps a tiny or zero size from becoming an
        // empty request.
        gtk_window_move(shell, display.x / scale, display.y / scale);
        gtk_widget_set_size_request(window, static_cast<gint>(std::max<std::uint32_t>(display.width / scale, 1)),
                                    static_cast<gint>(std::max<std::uint32_t>(display.height / scale, 1)));

        // The handlers get the page's bare address. It stays valid when the owning pointer is
        // moved, and the destructor disconnects them before the page goes.
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), page.get());
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), page.get());
        gtk_widget_show_all(window);
        gtk_window_present(shell);
        return page;
    }

    // The order matters: with the signals disconnected first, destroying the window here does not
    // post a Destroyed event through a page that is being torn down. The webview's host goes
    // before the window that contains it.
    ~WebviewPage() override {
        g_signal_handlers_disconnect_by_data(window_, this);
        host_.reset();
        gtk_widget_destroy(window_);
    }

    // Answers success as soon as the script is handed over, so a script that fails later in the
    // page does not stop a push to the other pages.
    std::expected<void, std::string> evaluate(std::string script) override {
        host_->evaluate(std::move(script), "Unable to update the picker page: ");
        return {};
    }

    double scale_factor() const override { return gtk_widget_get_scale_factor(window_); }

private:
    WebviewPage(GtkWidget* window, std::int32_t id, EventLoopProxy proxy)
        : window_(window), id_(id), proxy_(std::move(proxy)) {}

    // Returning TRUE keeps GTK from destroying the window itself; the window stays until the loop
    // has ended and its owner drops it. The send's result is dropped because a close after the end
    // has nothing left to stop.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* page = static_cast<WebviewPage*>(data);
        static_cast<void>(page->proxy_.send(WindowEvent{page->id_, WindowEventKind::CloseRequested}));
        return TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* page = static_cast<WebviewPage*>(data);
        static_cast<void>(page->proxy_.send(WindowEvent{page->id_, WindowEventKind::Destroyed}));
    }

    GtkWidget* window_;
    std::int32_t id_;
    EventLoopProxy proxy_;
    std::unique_ptr<quorel_window::webview::PageHost> host_;
};

std::string_view send_failure(const LoopEvent& event) {
    if (std::holds_alternative<LoopCancel>(event)) {
        return "Error sending cancel event: ";
    }
    if (std::holds_alternative<LoopConfirmRegion>(event)) {
        return "Error sending confirm region event: ";
    }
    return "Error sending error event: ";
}

}  // namespace

std::expected<Picker, std::string> run(store::ScreenPickerMode mode) {
    // Without a display nothing could ever end the loop.
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("No display found"));
    }
    auto displays = quorel_capture::linux::capture::screen::source::list_displays();
    if (!displays) {
        return std::unexpected(displays.error().message);
    }
    if (displays->empty()) {
        return std::unexpected(std::string("No display found"));
    }

    // On an early return below, the members go in reverse order: windows, then context, then loop.
    Picker picker;
    picker.loop = std::make_unique<EventLoop>();
    picker.context = std::make_shared<ScreenPickerContext>(picker.loop->proxy(), mode);
    for (std::size_t i = 0; i < displays->size(); ++i) {
        const auto& display = (*displays)[i];
        // The list index is the id used throughout: in the bridge script, in window events, in the
        // state and in the regions that pages send back.
        const auto id = static_cast<std::int32_t>(i);
        auto page = TRY(WebviewPage::create(display, id, picker.context));
        picker.windows.push_back(std::make_shared<ScreenPickerWindow>(ScreenPickerWindow{
            .display_id = display.id,
            .page = std::move(page),
            .context = picker.context,
            .id = id,
            .x = display.x,
            .y = display.y,
            .width = display.width,
            .height = display.height,
        }));
    }
    // Registration waits until every window exists, so a display that fails to open ends the
    // set-up before any state is pushed.
    for (const auto& window : picker.windows) {
        TRY(register_window(*picker.context, window));
    }
    return picker;
}

std::expected<void, std::string> register_window(ScreenPickerContext& context,
                                                 const std::shared_ptr<ScreenPickerWindow>& window) {
    context.windows.push_back(window);
    context.state.register_window(store::ScreenPickerStateWindow{
        .id = window->id,
        .display_id = window->display_id,
        .x = window->x,
        .y = window->y,
        .width = window->width,
        .height = window->height,
    });
    quorel_log::info(kTarget, "Registered window {} for display {} at {},{} ({}x{})", window->id, window->display_id,
                     window->x, window->y, window->width, window->height);
    // Pushed after each addition, so with three displays the first page is sent the state three
    // times and the last one once.
    return push_state(context);
}

// Nothing is returned to the page: both kinds of failure end in the log. A message that cannot be
// read leaves the state as it was and pushes nothing.
void handle_ipc(ScreenPickerContext& context, std::string_view message) {
    quorel_log::debug(kTarget, "Page message: {}", message);
    auto event = read_event(message);
    if (!event) {
        quorel_log::error(kTarget, "Error parsing IPC message: {}", event.error());
        return;
    }
    if (auto applied = emit_event(context, *event); !applied) {
        quorel_log::error(kTarget, "Error processing IPC message: {}", applied.error());
    }
}

// Sending only queues the event, so the push below normally goes out before the loop acts on it.
// If sending fails there is no push; if the push fails, the state change stays.
std::expected<void, std::string> emit_event(ScreenPickerContext& context, const store::ScreenPickerUIEvent& event) {
    if (const auto posted = context.state.apply(event)) {
        if (auto sent = context.proxy.send(*posted); !sent) {
            return std::unexpected(std::string(send_failure(*posted)) + sent.error());
        }
    }
    return push_state(context);
}

std::expected<void, std::string> push_state(const ScreenPickerContext& context) {
    // Built once, so the pages reached by one push get identical text.
    const std::string script = store::picker_state_script(context.state.state());
    for (const auto& reference : context.windows) {
        const auto window = reference.lock();
        // A window that is already gone is skipped, and its expired reference stays in the list.
        if (!window) {
            continue;
        }
        if (auto evaluated = window->page->evaluate(script); !evaluated) {
            return evaluated;
        }
    }
    return {};
}

void handle_loop_event(const Event& event, ControlFlow& flow, const Windows& windows,
                       const ScreenPickerContext& context, Outcome& outcome) {
    flow = ControlFlow::Wait;
    // A closed window ends the picking without touching the outcome: a region that was drawn but
    // not confirmed is dropped, while a selection stored by an earlier confirm still counts.
    if (std::holds_alternative<WindowEvent>(event)) {
        flow = ControlFlow::Exit;
        return;
    }
    const auto& posted = std::get<LoopEvent>(event);
    // Checked before the mode, so a page's error is reported in every mode.
    if (const auto* error = std::get_if<LoopError>(&posted)) {
        outcome.error = error->text;
        flow = ControlFlow::Exit;
        return;
    }
    const auto& state = context.state.state();
    // Only region mode selects anything: a confirm elsewhere ends the picker
    // with no selection, like a cancel.
    if (std::holds_alternative<LoopCancel>(posted) || state.mode != store::ScreenPickerMode::Region) {
        flow = ControlFlow::Exit;
        return;
    }
    // Asked at confirm time, so a scale that changed after the window opened is taken into
    // account. The 1.0 is for an id without a window in the list.
    const auto scale_of = [&windows](std::int32_t id) {
        for (const auto& window : windows) {
            if (window->id == id) {
                return window->page->scale_factor();
            }
        }
        return 1.0;
    };
    auto confirmed = confirm(state, scale_of);
    // The flow is still Wait here, so the picker stays open.
    if (const auto* unknown = std::get_if<UnknownWindow>(&confirmed)) {
        // The user may correct the region and confirm again.
        quorel_log::error(kTarget, "{}", unknown->message);
        return;
    }
    // With no region drawn yet nothing is stored, and the exit below reads as a cancel.
    if (auto* selection = std::get_if<store::ScreenPickerSelection>(&confirmed)) {
        outcome.selection = std::move(*selection);
    }
    flow = ControlFlow::Exit;
}

// An empty outcome means canceled; this is how a cancel, a closed window and a confirm without a
// region all end.
store::ScreenPickerResult result_of(Outcome outcome) {
    if (outcome.error) {
        return store::ScreenPickerResult{"UI Error: " + *outcome.error};
    }
    if (outcome.selection) {
        return store::ScreenPickerResult{std::move(*outcome.selection)};
    }
    return store::ScreenPickerResult{store::ScreenPickerResult::Canceled{}};
}

}  // namespace picker

store::ScreenPickerResult pick(store::ScreenPickerMode mode) {
    auto set_up = picker::run(mode);
    if (!set_up) {
        // Set-up errors are passed on as they are, without the "UI Error: " prefix that marks an
        // error from a page.
        return store::ScreenPickerResult{std::move(set_up.error())};
    }
    picker::Outcome outcome;
    // The handler refers to locals of this call, which is sound because the loop drops it before
    // returning.
    set_up->loop->run([&](const picker::Event& event, picker::ControlFlow& flow) {
        picker::handle_loop_event(event, flow, set_up->windows, *set_up->context, outcome);
    });
    auto result = picker::result_of(std::move(outcome));
    // Cleared while the loop and context still exist, since each page holds a proxy and each
    // window a share of the context.
    set_up->windows.clear();
    // The destroyed windows leave the screen before the caller goes on.
    while (gtk_events_pending()) {
        // FALSE means do not block: only work that is already pending is done.
        gtk_main_iteration_do(FALSE);
    }
    return result;
}

}  // namespace quorel_screen_picker
