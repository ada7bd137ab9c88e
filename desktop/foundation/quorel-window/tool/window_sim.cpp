// quorel-window-sim: runs the window manager on the main thread and drives it
// from standard input, one JSON object per line; prints what the manager and
// the pages report. Logs go to standard error.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "quorel_async/detail/wait.hpp"
#include "quorel_json/read.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_window/manager.hpp"

namespace {

using quorel_json::JsonValue;
using namespace quorel_window;
namespace request = handle::request;

// Held for each line printed, because the reader thread and the two event threads all write to
// standard output.
std::mutex g_output;

void print(const std::string& line) {
    std::lock_guard lock(g_output);
    // Flushed per line, since output to a pipe is otherwise buffered and a program driving the
    // tool would wait for an answer that has not left yet.
    std::cout << line << '\n' << std::flush;
}

// The text that follows an event's name on its output line, for example "3 640 480" for window 3
// resized to 640 by 480. The choice is made at compile time and the last branch takes all
// remaining events, so a new event type without a window_id does not compile until it gets a
// branch here.
std::string fields(const ManagerEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, manager_event::OpenFileRequested>) {
                return e.path.string();
            } else if constexpr (std::is_same_v<E, manager_event::DeepLinkRequested>) {
                return e.url;
            } else if constexpr (std::is_same_v<E, manager_event::CriticalError>) {
                // An absent message becomes an empty string, and main then prints the event's name
                // without a trailing space.
                return e.message ? *e.message : "";
            } else if constexpr (std::is_same_v<E, manager_event::MenuClicked>) {
                return e.item_id;
            } else if constexpr (std::is_same_v<E, manager_event::WindowMoved>) {
                return fmt::format("{} {} {}", e.window_id, e.x, e.y);
            } else if constexpr (std::is_same_v<E, manager_event::WindowResized>) {
                return fmt::format("{} {} {}", e.window_id, e.width, e.height);
            } else if constexpr (std::is_same_v<E, manager_event::WindowVisibilityChanged>) {
                return fmt::format("{} {}", e.window_id, e.visible);
            } else {
                return std::to_string(e.window_id);
            }
        },
        event.value);
}

// A value that is not an object counts as having no members. A line such as [1] therefore parses,
// yields an empty command name and is answered as an unknown command.
const JsonValue* member(const JsonValue& object, std::string_view name) {
    const auto* members = object.as_object();
    return members != nullptr ? members->find(name) : nullptr;
}

// A member of the wrong type counts as absent, so the caller's default applies and no error is
// printed.
std::optional<std::uint64_t> number(const JsonValue& object, std::string_view name) {
    const JsonValue* value = member(object, name);
    if (value == nullptr || value->as_u64() == nullptr) {
        return std::nullopt;
    }
    return *value->as_u64();
}

// Treats a wrong type like number() does: a title of 5 leaves the window without a title.
std::optional<std::string> text(const JsonValue& object, std::string_view name) {
    const JsonValue* value = member(object, name);
    if (value == nullptr || value->as_string() == nullptr) {
        return std::nullopt;
    }
    return *value->as_string();
}

// One command line; false once the loop has been asked to end.
bool run_command(const handle::WindowManagerHandle& manager, const std::string& folder, const std::string& line) {
    auto parsed = quorel_json::parse_text(line);
    if (!parsed) {
        print("error " + parsed.error().to_string());
        // A line that does not parse is answered with an error, and true keeps the reader going.
        return true;
    }
    const JsonValue& command = *parsed;
    const std::string name = text(command, "command").value_or("");
    const auto window = number(command, "window");
    // A missing window becomes 0 here. The optional is kept beside it because send_ipc_message has
    // to tell "no window" from a number.
    const auto window_id = static_cast<std::uint32_t>(window.value_or(0));
    if (name == "create_window") {
        window::WindowOptions options;
        options.root = text(command, "root");
        options.title = text(command, "title");
        options.source.value = window::WindowSource::Bundle{folder};
        // Used only when it is an array of exactly two unsigned numbers, such as [800, 600];
        // otherwise the size keeps the default of WindowOptions and the window is still requested.
        if (const JsonValue* size = member(command, "size"); size != nullptr && size->as_array() != nullptr &&
                                                              size->as_array()->size() == 2) {
            const auto& pair = *size->as_array();
            if (pair[0].as_u64() != nullptr && pair[1].as_u64() != nullptr) {
                options.size = window::LogicalSize{static_cast<std::uint32_t>(*pair[0].as_u64()),
                                                   static_cast<std::uint32_t>(*pair[1].as_u64())};
            }
        }
        // The sending half travels inside the request and the answer is awaited here, so the next
        // input line is not read until this window has its id or its error. The wait must stay off
        // the main thread, which runs the manager that has to answer.
        auto [reply, answer] = quorel_async::oneshot::channel<handle::CreateWindowResult>();
        manager.send_packet(handle::WindowRequest{request::CreateWindow{std::move(options), std::move(reply)}});
        auto created = answer.blocking_recv();
        // There are two layers of failure: the channel may end without an answer, or the answer
        // itself may be an error. Only past both does the double dereference give the window id.
        if (!created) {
            print(std::string("error ") + std::string(created.error().message()));
        } else if (!*created) {
            print("error " + created->error());
        } else {
            print("window " + std::to_string(**created));
        }
    } else if (name == "show") {
        manager.show(window_id);
    } else if (name == "hide") {
        manager.hide(window_id);
    } else if (name == "close") {
        manager.close(window_id);
    } else if (name == "activate") {
        manager.activate(window_id);
    } else if (name == "minimize") {
        manager.send_packet(handle::WindowRequest{request::Minimize{window_id}});
    } else if (name == "toggle_maximize") {
        manager.send_packet(handle::WindowRequest{request::ToggleMaximize{window_id}});
    } else if (name == "set_size") {
        // A missing width or height is sent as 0.
        manager.send_packet(handle::WindowRequest{
            request::SetSize{window_id, static_cast<std::uint32_t>(number(command, "width").value_or(0)),
                             static_cast<std::uint32_t>(number(command, "height").value_or(0))}});
    } else if (name == "send_ipc_message") {
        const JsonValue* message = member(command, "message");
        // Without a window the target is sent as nullopt, and without a message a default
        // JsonValue goes out.
        manager.send_packet(handle::WindowRequest{request::SendIpcMessage{
            window ? std::optional<std::uint32_t>(window_id) : std::nullopt, message ? *message : JsonValue()}});
    } else if (name == "sleep") {
        // Pauses only the reader thread, so a script can space out its commands while the manager
        // and the event output carry on.
        std::this_thread::sleep_for(std::chrono::milliseconds(number(command, "ms").value_or(0)));
    } else if (name == "exit") {
        manager.exit();
        return false;
    } else {
        print("error unknown command " + name);
    }
    return true;
}

// Takes the receiver by value, so the thread that runs this owns it. The loop ends only when the
// channel reports that it is closed; after an error of another kind it receives again, so such an
// error does not silence the output.
template <class Receiver, class Print>
void follow(Receiver receiver, Print print_one) {
    for (;;) {
        auto next = quorel_async::detail::wait_blocking(receiver.recv_op());
        if (next) {
            print_one(*next);
        } else if (next.error().kind == quorel_async::broadcast::RecvError::Kind::Closed) {
            return;
        }
    }
}

// Status 2 stands for a wrong command line, while main returns 1 when the manager cannot be
// created.
int usage() {
    std::cerr << "usage: quorel-window-sim --ui-folder DIR\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is read only when it exists.
    if (argc != 3 || std::string_view(argv[1]) != "--ui-folder") {
        return usage();
    }
    const std::string folder = argv[2];
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    // Both streams write to standard error, which leaves standard output to the lines of print().
    // The logger is installed before the manager is created, so that messages from its creation
    // can be logged.
    static_cast<void>(quorel_log::set_logger(std::make_unique<TerminalLogger>(
        quorel_log::LevelFilter::Info, "quorel-window-sim", ColorStream(STDERR_FILENO, false),
        ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);

    auto manager = WindowManager::create(WindowManagerOptions{false, QUOREL_WINDOW_SIM_VERSION});
    if (!manager) {
        std::cerr << "error: " << manager.error() << '\n';
        return 1;
    }
    const handle::WindowManagerHandle handle = manager->handle();
    // The receiver is created on the main thread as an argument of the new thread, and so is the
    // one below. Both subscriptions thus exist before the reader thread starts and before a first
    // command can cause an event.
    std::thread(follow<ManagerEventReceiver, void (*)(const ManagerEvent&)>, handle.subscribe_events(),
                [](const ManagerEvent& event) {
                    const std::string rest = fields(event);
                    print("event " + std::string(name(event)) + (rest.empty() ? "" : " " + rest));
                })
        .detach();
    std::thread(follow<IpcEventReceiver, void (*)(const IpcEvent&)>, handle.subscribe_ipc(),
                [](const IpcEvent& event) {
                    // A message that carries no window id is printed with 0 in its place.
                    print("ipc " + std::to_string(event.window_id.value_or(0)) + " " +
                          quorel_store::to_tree_text(*event.command));
                })
        .detach();
    // Reading blocks, so it gets a thread of its own. The handle and the folder are captured by
    // copy because the thread is detached and may outlast the variables of main.
    std::thread([handle, folder] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Blank lines are skipped instead of being answered with a parse error; the carriage
            // return covers input with Windows line endings.
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            if (!run_command(handle, folder, line)) {
                return;
            }
        }
        // The end of input stops the manager like an exit command, so a script piped in does not
        // need to finish with one.
        handle.exit();
    }).detach();

    // Keeps the main thread busy until an exit request from the reader thread ends the loop.
    std::move(*manager).run();
    // Logs and standard output are flushed by hand because _Exit runs no destructors or exit
    // handlers and need not flush buffered streams.
    quorel_log::flush();
    std::cout << std::flush;
    // The reader may still wait on standard input: end without unwinding it.
    std::_Exit(0);
}
