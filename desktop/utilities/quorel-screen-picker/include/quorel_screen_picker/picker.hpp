#pragma once

// The picker's windows and event loop: one transparent, always-on-top window
// with the picker page per display, the host's state pushed to every page
// after each change, and the loop that ends when the user confirms, cancels
// or closes a window, or a page fails. Everything runs on the process's main
// thread, GTK's; this header keeps the toolkit out.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorel_screen_picker/protocol.hpp"
#include "quorel_store/model_screen_picker.hpp"

namespace quorel_screen_picker::picker {

inline constexpr std::string_view kTarget = "quorel_screen_picker::picker";

// What a picker window tells the loop.
enum class WindowEventKind : std::uint8_t { CloseRequested, Destroyed };
struct WindowEvent {
    std::int32_t window_id = 0;
    WindowEventKind kind = WindowEventKind::CloseRequested;
};

// One event of the loop: posted for a page event, or reported by a window.
using Event = std::variant<LoopEvent, WindowEvent>;

// Whether the loop goes on waiting after an event. An exit, once asked for,
// stays asked for.
enum class ControlFlow : std::uint8_t { Wait, Exit };

namespace detail {
struct Queue;
}

// The sending side of the loop's queue: a sent event wakes the loop, which
// hands it to its handler once the sender has returned.
class EventLoopProxy {
public:
    // Fails once the loop has ended.
    std::expected<void, std::string> send(Event event) const;

private:
    friend class EventLoop;
    explicit EventLoopProxy(std::shared_ptr<detail::Queue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<detail::Queue> queue_;
};

// The loop on the calling thread's GLib main context (GTK's, once GTK is
// initialised); it needs no display of its own.
class EventLoop {
public:
    using Handler = std::function<void(const Event& event, ControlFlow& flow)>;

    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    EventLoopProxy proxy() const { return EventLoopProxy(queue_); }

    // Hands every event to `handler` until it asks to exit; the events
    // queued by then are handled too. Afterwards the loop has ended.
    void run(Handler handler);

private:
    std::shared_ptr<detail::Queue> queue_;
};

// What the picker needs of a display's window and the page it shows.
class PickerPage {
public:
    virtual ~PickerPage() = default;
    // Runs `script` in the page, once the page has loaded.
    virtual std::expected<void, std::string> evaluate(std::string script) = 0;
    // Physical pixels per logical pixel of the window, as now.
    virtual double scale_factor() const = 0;
};

struct ScreenPickerContext;

// One display's picker window, in the display's physical desktop pixels.
struct ScreenPickerWindow {
    std::string display_id;
    std::unique_ptr<PickerPage> page;
    std::shared_ptr<ScreenPickerContext> context;
    // The display's 0-based position in the monitor list.
    std::int32_t id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Owned by the picking call for the loop's whole run.
using Windows = std::vector<std::shared_ptr<ScreenPickerWindow>>;

// Shared by every page's message callback, the loop's handler and the state
// push; the windows are the owned list's, in registration order.
struct ScreenPickerContext {
    ScreenPickerContext(EventLoopProxy proxy, quorel_store::ScreenPickerMode mode)
        : proxy(std::move(proxy)), state(mode) {}

    EventLoopProxy proxy;
    std::vector<std::weak_ptr<ScreenPickerWindow>> windows;
    PickerState state;
};

// The picker set up, before its loop runs. The loop is torn down last.
struct Picker {
    std::unique_ptr<EventLoop> loop;
    std::shared_ptr<ScreenPickerContext> context;
    Windows windows;
};

// Opens one window with its page per display and registers them; fails with
// "No display found" when there is no display to open them on, or with the
// first error. Windows already made are destroyed on failure.
std::expected<Picker, std::string> run(quorel_store::ScreenPickerMode mode);

// Adds the window to the context and to the state, and pushes the state.
std::expected<void, std::string> register_window(ScreenPickerContext& context,
                                                 const std::shared_ptr<ScreenPickerWindow>& window);

// A page's `window.ipc.postMessage` text: read, applied, and logged when it
// cannot be.
void handle_ipc(ScreenPickerContext& context, std::string_view message);

// Applies one page event: the state changes or the loop is sent its event,
// then the state is pushed.
std::expected<void, std::string> emit_event(ScreenPickerContext& context,
                                            const quorel_store::ScreenPickerUIEvent& event);

// Sends the state to every page; the first failure ends the push.
std::expected<void, std::string> push_state(const ScreenPickerContext& context);

// The two outcome slots; a new value replaces an older one.
struct Outcome {
    std::optional<quorel_store::ScreenPickerSelection> selection;
    std::optional<std::string> error;
};

// The loop's handler.
void handle_loop_event(const Event& event, ControlFlow& flow, const Windows& windows,
                       const ScreenPickerContext& context, Outcome& outcome);

// What picking answers once the loop has stopped: a page's error wins over a
// selection.
quorel_store::ScreenPickerResult result_of(Outcome outcome);

}  // namespace quorel_screen_picker::picker
