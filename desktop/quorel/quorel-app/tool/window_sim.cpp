// quorel-window-sim: runs the window manager on the main thread and drives it
// from standard input, one JSON object per line; prints what the manager and
// the pages report. Logs go to standard error.
//
// With --actors it also runs a store manager and the window actor on the
// window manager, and plays the command actor: every command the window actor
// sends prints as `command <tree text>` and is applied to the store. A line
// with `op` is then a request to the window actor (or `request_close`,
// `sleep`, `exit`); any other line is a command envelope applied to the store.

#include <functional>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "plane_sample.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/window/actor.hpp"
#include "quorel_async/detail/wait.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_json/read.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_window/manager.hpp"

#include "tools.hpp"

namespace quorel::tool::window_sim {

namespace {

using quorel_json::JsonValue;
using namespace quorel_window;
namespace request = handle::request;

// Held for each printed line, since the event printers, the input reader and the runtime's tasks
// write to standard output from different threads.
std::mutex g_output;

// The flush lets a program that drives the tool through a pipe see each line as soon as it is
// printed.
void print(const std::string& line) {
    std::lock_guard lock(g_output);
    std::cout << line << '\n' << std::flush;
}

// Gives the text that follows an event's name. The last branch takes any other event to have a
// `window_id`, so a new event type without one fails to compile until it gets a branch of its own.
std::string fields(const ManagerEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, manager_event::OpenFileRequested>) {
                return e.path.string();
            } else if constexpr (std::is_same_v<E, manager_event::DeepLinkRequested>) {
                return e.url;
            } else if constexpr (std::is_same_v<E, manager_event::CriticalError>) {
                // An error without a message gives an empty text, and the event printer then
                // leaves out the separating space.
                return e.message ? *e.message : "";
            } else if constexpr (std::is_same_v<E, manager_event::MenuClicked>) {
                return e.item_id;
            } else if constexpr (std::is_same_v<E, manager_event::WindowMoved>) {
                // Window 3 moved to x 10 and y 20 gives "3 10 20".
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

// Null stands both for a value that is not an object and for a missing member. The pointer leads
// into `object` and must not outlive it.
const JsonValue* member(const JsonValue& object, std::string_view name) {
    const auto* members = object.as_object();
    return members != nullptr ? members->find(name) : nullptr;
}

// A missing member and one of another type look the same to the caller, which then picks its own
// default.
std::optional<std::uint64_t> number(const JsonValue& object, std::string_view name) {
    const JsonValue* value = member(object, name);
    if (value == nullptr || value->as_u64() == nullptr) {
        return std::nullopt;
    }
    return *value->as_u64();
}

std::optional<std::string> text(const JsonValue& object, std::string_view name) {
    const JsonValue* value = member(object, name);
    if (value == nullptr || value->as_string() == nullptr) {
        return std::nullopt;
    }
    return value->as_string()->str();
}

// One command line; false once the loop has been asked to end.
bool run_command(const handle::WindowManagerHandle& manager, const std::string& folder, const std::string& line) {
    auto parsed = quorel_json::parse_text(line);
    if (!parsed) {
        // A bad line is reported and the reading goes on; only `exit` returns false.
        print("error " + parsed.error().to_string());
        return true;
    }
    const JsonValue& command = *parsed;
    const std::string name = text(command, "command").value_or("");
    const auto window = number(command, "window");
    // The optional is kept beside the plain id because `send_ipc_message` must tell a missing
    // window from window 0; the other commands take a missing one as 0.
    const auto window_id = static_cast<std::uint32_t>(window.value_or(0));
    if (name == "create_window") {
        window::WindowOptions options;
        options.root = text(command, "root");
        options.title = text(command, "title");
        options.source.value = window::WindowSource::Bundle{folder};
        // The size counts only as an array of exactly two unsigned numbers, such as [800, 600].
        // Anything else leaves the option unset, with no error printed.
        if (const JsonValue* size = member(command, "size");
            size != nullptr && size->as_array() != nullptr && size->as_array()->size() == 2) {
            const auto& pair = *size->as_array();
            if (pair[0].as_u64() != nullptr && pair[1].as_u64() != nullptr) {
                options.size = window::LogicalSize{static_cast<std::uint32_t>(*pair[0].as_u64()),
                                                   static_cast<std::uint32_t>(*pair[1].as_u64())};
            }
        }
        // The request carries the sending half of the channel, and this thread blocks on the other
        // half. The next line is therefore read only after the window exists or has failed, and a
        // script can use the printed id.
        auto [reply, answer] = quorel_async::oneshot::channel<handle::CreateWindowResult>();
        manager.send_packet(handle::WindowRequest{request::CreateWindow{std::move(options), std::move(reply)}});
        auto created = answer.blocking_recv();
        // The outer error means that no answer came through the channel; the inner one is the
        // manager's own reason for not creating the window.
        if (!created) {
            print(std::string("error ") + std::string(created.error().message()));
        } else if (!*created) {
            print("error " + created->error());
        } else {
            print("window " + std::to_string(**created));
        }
    } else if (name == "show") {
        // From here on the commands are sent without waiting for an answer, so their effects show
        // only in the events printed by the other thread.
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
        manager.send_packet(handle::WindowRequest{
            request::SetSize{window_id, static_cast<std::uint32_t>(number(command, "width").value_or(0)),
                             static_cast<std::uint32_t>(number(command, "height").value_or(0))}});
    } else if (name == "send_ipc_message") {
        // Without `window` the message is sent with no window id, and without `message` a default
        // JSON value is sent.
        const JsonValue* message = member(command, "message");
        manager.send_packet(handle::WindowRequest{request::SendIpcMessage{
            window ? std::optional<std::uint32_t>(window_id) : std::nullopt, message ? *message : JsonValue()}});
    } else if (name == "sleep") {
        // Holds up only the thread that reads the input; the main loop and the event printers go
        // on.
        std::this_thread::sleep_for(std::chrono::milliseconds(number(command, "ms").value_or(0)));
    } else if (name == "exit") {
        manager.exit();
        // False stops the reader before it reaches its end-of-input step, so the manager is asked
        // to exit once.
        return false;
    } else {
        print("error unknown command " + name);
    }
    return true;
}

template <class Receiver, class Print>
void follow(Receiver receiver, Print print_one) {
    // Only a closed channel ends the loop. Any other receive error is passed over and the next
    // receive tried, so one failed receive does not silence the printer for the rest of the run.
    for (;;) {
        auto next = quorel_async::detail::wait_blocking(receiver.recv_op());
        if (next) {
            print_one(*next);
        } else if (next.error().kind == quorel_async::broadcast::RecvError::Kind::Closed) {
            return;
        }
    }
}

// --- With the window actor ---

namespace actors = quorel::process::main::runtime::actors;
namespace window_actor = actors::window;

// The application's windows by their ids, as GTK knows them: the sim makes a
// window's shell ask to close as its close button does. Touched on the GTK
// main thread only.
std::map<std::uint32_t, GtkWindow*> g_shells;

// GObject calls this when the window is disposed of, with the id that was packed into the pointer.
// Without it `g_shells` would keep a pointer to a dead window, and `request_close` would use it.
void forget_shell(gpointer id, GObject* /*finalized*/) { g_shells.erase(GPOINTER_TO_UINT(id)); }

// Runs `job` on the GTK main thread and waits for it.
template <class F>
auto on_main_thread(F job) {
    using R = decltype(job());
    struct Call {
        F job;
        std::promise<R> done;
    };
    // Lives on the caller's stack and is reached from the callback by address, which holds because
    // the wait below keeps this frame alive until the job has run.
    Call call{std::move(job), {}};
    auto result = call.done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            // The job's value is handed straight to the promise, so a job must return something;
            // `remember_shell` returns 0 for this reason alone.
            c->done.set_value(c->job());
            // One call only: a repeat would set the promise a second time and use a `Call` whose
            // frame has gone.
            return G_SOURCE_REMOVE;
        },
        &call);
    return result.get();
}

// The window just created is the one toplevel that has no id yet.
void remember_shell(std::uint32_t id) {
    // Must run right after each creation. If two windows were created before the first call, both
    // would be unknown and an id could go to the wrong one.
    on_main_thread([id] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            auto* window = GTK_WINDOW(item->data);
            // GTK's list of toplevels also holds popup windows, which are not the application's
            // own and must not take an id.
            if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) {
                continue;
            }
            bool known = false;
            for (const auto& [known_id, shell] : g_shells) {
                known = known || shell == window;
            }
            if (!known) {
                g_shells[id] = window;
                // Ties the entry to the window's life without owning a reference, so the map never
                // keeps a window open.
                g_object_weak_ref(G_OBJECT(window), forget_shell, GUINT_TO_POINTER(id));
                break;
            }
        }
        // Frees the list cells only; the windows in it belong to GTK.
        g_list_free(toplevels);
        return 0;
    });
}

// False means that no living window is known under this id. The lookup and the close run in one
// job on the main thread, so the window cannot go away between them.
bool request_close(std::uint32_t id) {
    return on_main_thread([id] {
        auto found = g_shells.find(id);
        if (found == g_shells.end()) {
            return false;
        }
        // Only asks: the window's own close handling decides what follows, so true does not mean
        // that the window has closed.
        gtk_window_close(found->second);
        return true;
    });
}

void print_created(const std::expected<std::uint32_t, std::string>& created) {
    if (created) {
        // Recorded before the id is printed, so the shell is already known when a reader of the
        // output learns of the window.
        remember_shell(*created);
        print("window " + std::to_string(*created));
    } else {
        print("error " + created.error());
    }
}

// Success prints nothing; what the request led to shows in the printed commands and events.
void print_failure(const std::expected<void, std::string>& sent) {
    if (!sent) {
        print("error " + sent.error());
    }
}

// A missing or mistyped `frames` gives an empty list, which is still pushed. Within an entry, a
// missing width or height counts as 0 and a missing channel as the empty name.
std::vector<handle::ChannelFrame> black_frames(const JsonValue& command) {
    std::vector<handle::ChannelFrame> frames;
    const JsonValue* list = member(command, "frames");
    if (list == nullptr || list->as_array() == nullptr) {
        return frames;
    }
    for (const JsonValue& entry : *list->as_array()) {
        const auto width = static_cast<std::uint32_t>(number(entry, "width").value_or(0));
        const auto height = static_cast<std::uint32_t>(number(entry, "height").value_or(0));
        // In BGRA order the four values are blue, green, red and alpha, so this is opaque black.
        auto sample = std::make_shared<quorel_window::tool::PlaneSample>(
            quorel_window::tool::filled_sample(quorel_sample::VideoSampleFormat::BGRA, width, height, {0, 0, 0, 255}));
        frames.push_back(handle::ChannelFrame{text(entry, "channel").value_or(""), std::move(sample)});
    }
    return frames;
}

// After the start only the thread that reads standard input uses this, so the deque of locks needs
// no mutex. The runtime is held by reference and must outlive the object.
struct ActorSim {
    quorel_async::Runtime& runtime;
    std::shared_ptr<quorel_store_core::StoreManager> store;
    window_actor::WindowActorHandle window;
    // Used when the input ends without an `exit` line; the `exit` op goes through the window actor
    // instead.
    handle::WindowManagerHandle manager;
    // Held locks, oldest first.
    std::deque<window_actor::MainWindowInvisibilityLock> locks;
};

// Both parameters are taken by value: the coroutine may be suspended while the store works, and
// its frame must then own what it uses.
boost::asio::awaitable<void> apply(std::shared_ptr<quorel_store_core::StoreManager> store,
                                   quorel_store::GenericCommand command) {
    auto applied = co_await store->apply_command(std::move(command));
    if (!applied) {
        print("error " + applied.error().message);
    }
}

// Plays the command actor: prints and applies every command, in order.
boost::asio::awaitable<void> play_command_actor(std::shared_ptr<quorel_store_core::StoreManager> store,
                                                actors::CommandReceiver commands) {
    for (;;) {
        auto command = co_await commands.recv();
        // The channel has closed and no further command can come, so the task ends.
        if (!command) {
            co_return;
        }
        // Printed first, because the next line moves the command away.
        print("command " + quorel_store::to_tree_text(*command));
        // Awaited before the next receive, so the store gets the actor's commands one at a time in
        // the order they were sent.
        co_await apply(store, std::move(*command));
    }
}

// One input line; false once the loop has been asked to end.
bool run_actor_line(ActorSim& sim, const std::string& line) {
    auto parsed = quorel_json::parse_text(line);
    if (!parsed) {
        print("error " + parsed.error().to_string());
        return true;
    }
    const JsonValue& command = *parsed;
    // The mere presence of `op` decides. {"op":5} is therefore a request too: its name reads as
    // empty and it ends in the unknown-op error, not in the store.
    if (member(command, "op") == nullptr) {
        auto envelope = quorel_store::from_json_text<quorel_store::GenericCommand>(line);
        if (!envelope) {
            print("error " + envelope.error().to_string());
        } else {
            // Blocks until the store has taken or refused the command, so the next line already
            // meets its effect.
            sim.runtime.block_on(apply(sim.store, std::move(*envelope)));
        }
        return true;
    }
    const std::string op = text(command, "op").value_or("");
    const auto& window = sim.window;
    const auto window_id = static_cast<std::uint32_t>(number(command, "window").value_or(0));
    if (op == "create_main_window") {
        print_created(sim.runtime.block_on(window.create_main_window()));
    } else if (op == "create_recorder_window") {
        const JsonValue* floating = member(command, "floating");
        // Only a JSON true makes the window floating; a missing member or one of another type
        // counts as false.
        const bool is_floating = floating != nullptr && floating->as_bool() != nullptr && *floating->as_bool();
        print_created(sim.runtime.block_on(window.open_recorder_window(is_floating)));
    } else if (op == "close_recorder_windows") {
        print_failure(sim.runtime.block_on(window.close_recorder_window()));
    } else if (op == "create_teleprompter_window") {
        print_created(sim.runtime.block_on(window.open_teleprompter_window()));
    } else if (op == "close_teleprompter_window") {
        print_failure(sim.runtime.block_on(window.close_teleprompter_window()));
    } else if (op == "set_teleprompter_transparency") {
        const JsonValue* value = member(command, "value");
        // Stays empty when `value` is missing or not a number, and is passed on like that. Both
        // number forms are tried, so 0.5 and 1 are accepted alike, the latter as 1.0.
        std::optional<double> transparency;
        if (value != nullptr && value->as_f64() != nullptr) {
            transparency = *value->as_f64();
        } else if (value != nullptr && value->as_u64() != nullptr) {
            transparency = static_cast<double>(*value->as_u64());
        }
        print_failure(sim.runtime.block_on(window.set_teleprompter_transparency(transparency)));
    } else if (op == "acquire_invisibility_lock") {
        auto lock = sim.runtime.block_on(window.acquire_main_window_invisibility_lock());
        if (lock) {
            // The lock object itself is what is held: it has to be stored, or it would be
            // destroyed at the end of this branch.
            sim.locks.push_back(std::move(*lock));
        } else {
            print("error " + lock.error());
        }
    } else if (op == "release_invisibility_lock") {
        if (sim.locks.empty()) {
            print("error no invisibility lock held");
        } else {
            // Destroys the oldest lock. After two acquires the first release drops the first lock
            // and the second one stays held.
            sim.locks.pop_front();
        }
    } else if (op == "push_frames") {
        print_failure(window.try_push_frames(black_frames(command)));
    } else if (op == "audio_stats") {
        const JsonValue* peak = member(command, "peak");
        const float value = peak != nullptr && peak->as_f64() != nullptr ? static_cast<float>(*peak->as_f64()) : 0.0F;
        print_failure(
            sim.runtime.block_on(window.audio_stats(window_id, value, text(command, "source_id").value_or(""))));
    } else if (op == "request_close") {
        // Goes to the GTK window directly and not through the window actor, so the actor meets the
        // close as it would one made by the user.
        if (!request_close(window_id)) {
            print("error unknown window " + std::to_string(window_id));
        }
    } else if (op == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(number(command, "ms").value_or(0)));
    } else if (op == "exit") {
        // Waits for the actor's answer. Reading stops even if that answer is a failure, which is
        // printed.
        print_failure(sim.runtime.block_on(window.exit()));
        return false;
    } else {
        print("error unknown op " + op);
    }
    return true;
}

// The printing threads and the reader of standard input are not joined: the
// tool ends when the manager's loop on the main thread does, while they wait
// in receives and reads that end only with the process.
void print_manager_events(const handle::WindowManagerHandle& handle) {
    // The subscription is made here, on the calling thread, before the new thread runs, so events
    // sent while that thread starts already have their receiver. The lambda captures nothing and
    // so converts to the plain function pointer named in the template arguments.
    std::thread(follow<ManagerEventReceiver, void (*)(const ManagerEvent&)>, handle.subscribe_events(),
                [](const ManagerEvent& event) {
                    const std::string rest = fields(event);
                    print("event " + std::string(name(event)) + (rest.empty() ? "" : " " + rest));
                })
        .detach();
}

// Runs each non-blank line of standard input until `run_line` says stop, or
// calls `at_end` once the input has ended.
void read_input_lines(std::function<bool(const std::string&)> run_line, std::function<void()> at_end) {
    // The callbacks are moved into the thread's own closure, since this function returns at once
    // and its parameters go with it.
    std::thread([run_line = std::move(run_line), at_end = std::move(at_end)] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            if (!run_line(line)) {
                // Leaves without `at_end`: the line that stopped the reading has already asked for
                // the exit.
                return;
            }
        }
        // Without this the main loop would go on after the input is closed, with nobody left to
        // end it.
        at_end();
    }).detach();
}

// The window actor in front of the manager, driven by the lines of standard
// input.
void start_actors(const handle::WindowManagerHandle& handle, const std::string& folder) {
    // Never destroyed: the process ends with `_Exit` while its tasks run.
    auto* runtime = new quorel_async::Runtime(quorel_async::Runtime::multi_thread("window-sim", 2));
    auto store = quorel_store_core::StoreManager::create();
    // The window actor gets the sending end and the task below the receiving end, while both share
    // one store. A command sent by the actor thus changes the state that the actor itself was
    // given.
    auto [commands, command_receiver] =
        quorel_async::mpsc::channel<quorel_store::GenericCommand>(actors::kCommandChannelCapacity);
    runtime->spawn(play_command_actor(store, std::move(command_receiver)));
    auto* sim = new ActorSim{
        *runtime,
        store,
        window_actor::spawn(runtime->executor(), {handle, commands, store, window_actor::UiTarget::Bundled, folder}),
        handle,
        {}};
    // The menu actor's place: a subscriber that never reads, so that the
    // window actor's events always have someone to go to.
    static auto listener = sim->window.subscribe();
    // The lambdas hold a bare pointer, which stays valid because `sim` is never deleted.
    read_input_lines([sim](const std::string& line) { return run_actor_line(*sim, line); },
                     [sim] { sim->manager.exit(); });
}

// Exit code 2 marks wrong arguments, apart from the 1 that `run` returns when the manager cannot
// be created.
int usage() {
    std::cerr << "usage: quorel-window-sim [--actors] --ui-folder DIR\n";
    return 2;
}

}  // namespace

int run(int argc, char** argv) {
    const bool with_actors = argc == 4 && std::string_view(argv[1]) == "--actors";
    const int first = with_actors ? 2 : 1;
    // `first` is the position of `--ui-folder`, and the folder must be the last argument: 1 + 2 =
    // 3 arguments without `--actors`, 2 + 2 = 4 with it. The count is tested first, so
    // `argv[first]` is not read when arguments are missing.
    if (argc != first + 2 || std::string_view(argv[first]) != "--ui-folder") {
        return usage();
    }
    const std::string folder = argv[first + 1];
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    const auto level = with_actors ? quorel_log::LevelFilter::Debug : quorel_log::LevelFilter::Info;
    static_cast<void>(quorel_log::set_logger(std::make_unique<TerminalLogger>(
        level, "quorel-window-sim", ColorStream(STDERR_FILENO, false), ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(level);

    auto manager = WindowManager::create(WindowManagerOptions{false, QUOREL_WINDOW_SIM_VERSION});
    if (!manager) {
        std::cerr << "error: " << manager.error() << '\n';
        return 1;
    }
    // Taken while the manager is still whole, since `run` below consumes it; the other threads
    // reach the manager through copies of this handle.
    const handle::WindowManagerHandle handle = manager->handle();
    // Subscribed before the loop starts, so events from its very beginning have a receiver.
    print_manager_events(handle);
    if (with_actors) {
        start_actors(handle, folder);
    } else {
        // Not joined, as the event printer is not.
        std::thread(follow<IpcEventReceiver, void (*)(const IpcEvent&)>, handle.subscribe_ipc(),
                    [](const IpcEvent& event) {
                        // A message without a window id is printed with 0 in its place.
                        print("ipc " + std::to_string(event.window_id.value_or(0)) + " " +
                              quorel_store::to_tree_text(*event.command));
                    })
            .detach();
        // The handle and the folder are captured by copy, so the detached thread does not depend
        // on this function's locals.
        read_input_lines([handle, folder](const std::string& line) { return run_command(handle, folder, line); },
                         [handle] { handle.exit(); });
    }

    // Keeps the main thread in the manager's loop until an exit request ends it.
    std::move(*manager).run();
    // `_Exit` runs no destructors and flushes no streams, so the log and standard output must be
    // flushed by hand first or their last lines could be lost.
    quorel_log::flush();
    std::cout << std::flush;
    // The reader may still wait on standard input, and the actors' tasks
    // run: end without unwinding them.
    std::_Exit(0);
}

}  // namespace quorel::tool::window_sim
