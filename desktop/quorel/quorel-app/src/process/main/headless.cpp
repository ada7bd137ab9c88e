/*
 * Runs the main process without windows, driven by text. `HeadlessWindowManager` answers window
 * requests from a queue with made-up ids, `start_input_reader` turns JSON lines of standard input
 * into commands, and `HeadlessOutput` prints commands and store updates to standard output.
 * Updates are drained both by a timed thread and by the command observer, under one lock, so that
 * they come out in order around the commands.
 */
#include "quorel/process/main/headless.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/thread.hpp"

namespace quorel::process::main::headless {
namespace {

constexpr std::string_view kHeadlessTarget = "quorel::process::main::headless";
// Updates that no command's end drains (undo and redo broadcast on their
// own) are printed at least this often.
constexpr std::chrono::milliseconds kDrainInterval{50};

namespace handle = quorel_window::handle;
namespace manager_event = quorel_window::manager_event;

// Several threads print, so the lock keeps their lines whole. The flush is needed because standard
// output is buffered in blocks when it goes to a pipe, and a reader would otherwise wait for its
// line.
void print_line(const std::string& text) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Joins lambdas into one visitor: the best match is called, so the generic `auto&` lambda in `run`
// takes the requests that have none of their own.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

// Only the exact text "1" turns the mode on; "true" or an empty value leaves it off.
bool enabled() {
    const char* value = std::getenv("QUOREL_HEADLESS");
    return value != nullptr && std::string_view(value) == "1";
}

struct HeadlessWindowManager::Impl {
    handle::WindowManagerChannels channels;
    quorel_window::resource::ResourceManager resources;
};

// A failed start of the resource server is returned as text. Errors that the server reports
// through the callback are logged and don't stop the manager.
std::expected<HeadlessWindowManager, std::string> HeadlessWindowManager::create(bool dev_ui) {
    auto channels = handle::make_channels();
    auto resources = quorel_window::resource::ResourceManager::start(
        {dev_ui, [](std::string message) { quorel_log::error(kHeadlessTarget, "Resource server failed: {}", message); }});
    if (!resources) {
        return std::unexpected("failed to create resource manager: " + resources.error());
    }
    return HeadlessWindowManager(std::make_unique<Impl>(Impl{std::move(channels), std::move(*resources)}));
}

HeadlessWindowManager::HeadlessWindowManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where `Impl` is complete: `unique_ptr` needs the full type to destroy it.
HeadlessWindowManager::HeadlessWindowManager(HeadlessWindowManager&&) noexcept = default;
HeadlessWindowManager& HeadlessWindowManager::operator=(HeadlessWindowManager&&) noexcept = default;
HeadlessWindowManager::~HeadlessWindowManager() = default;

const handle::WindowManagerHandle& HeadlessWindowManager::handle() const { return impl_->channels.handle; }
const quorel_window::resource::ResourceManagerHandle& HeadlessWindowManager::resource_manager() const {
    return impl_->resources.handle();
}

// Consumes the manager: `impl_` is moved out, so `handle()` and `resource_manager()` must not be
// called on this object afterwards. Blocks the calling thread until an exit request comes or the
// queue gives no more packets.
void HeadlessWindowManager::run() && {
    std::unique_ptr<Impl> impl = std::move(impl_);
    const auto& events = impl->channels.handle.events();
    // The result is dropped on purpose: an event that can't be delivered doesn't end the loop.
    auto send = [&events](quorel_window::ManagerEvent event) { (void)events.send(std::move(event)); };
    std::set<std::uint32_t> windows;
    std::uint32_t next_id = 0;
    bool exiting = false;
    while (!exiting) {
        auto packet = impl->channels.queue->wait_pop();
        if (!packet) {
            break;
        }
        std::visit(Overload{
                       [&](handle::request::CreateWindow& r) {
                           // Incremented before use, so the first window is 1, and an id isn't
                           // given again after its window closes.
                           const std::uint32_t id = ++next_id;
                           windows.insert(id);
                           quorel_log::debug(kHeadlessTarget, "Created window {}", id);
                           if (r.reply) {
                               (void)std::move(*r.reply).send(handle::CreateWindowResult(id));
                           }
                       },
                       [&](handle::request::Close& r) {
                           // The event is tied to the erase, so closing window 1 twice reports one
                           // `WindowClosed`, and an unknown id reports none.
                           if (windows.erase(r.window_id) != 0) {
                               send(quorel_window::ManagerEvent{manager_event::WindowClosed{r.window_id}});
                           }
                       },
                       [&](handle::request::StaleSnapshot& r) {
                           send(quorel_window::ManagerEvent{manager_event::StaleSnapshot{r.window_id}});
                       },
                       [&](handle::request::Exit&) { exiting = true; },
                       [](auto&) {},
                   },
                   packet->request.value);
    }
    // What is still queued is dropped: a creation's requester learns of it
    // through its closed reply.
    impl->channels.queue->close();
}

// Shared by the output thread and the command observer, which runs on the
// runtime's threads: `mutex` guards the receiver of store updates, so that
// one drain at a time prints them in order; `stopped` is set once, by the
// owner's destructor, before it joins the thread.
struct HeadlessOutput::Shared {
    explicit Shared(quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> receiver)
        : updates(std::move(receiver)) {}

    std::mutex mutex;
    quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> updates;
    std::atomic<bool> stopped = false;

    void drain() {
        // Held for the whole loop, not per update: otherwise two threads could each take an update
        // and print them in the wrong order.
        std::lock_guard lock(mutex);
        for (;;) {
            auto update = updates.try_recv();
            if (!update) {
                // A lagging receiver has lost updates but can go on, so the gap is printed with
                // its count and reading continues. Any other error means there is nothing to take
                // now, and ends the drain.
                if (update.error().kind == quorel_async::broadcast::TryRecvError::Kind::Lagged) {
                    print_line("error lagged by " + std::to_string(update.error().skipped));
                    continue;
                }
                return;
            }
            // An update is either a list of patch records or a history. A null patch thus means
            // that the history is there to be dereferenced.
            if (const auto* records = update->patch()) {
                for (const auto& record : *records) {
                    print_line("patch " + quorel_store::to_tree_text(record));
                }
            } else {
                print_line("history " + quorel_store::to_tree_text(*update->history()));
            }
        }
    }
};

// Subscribes before the thread starts, so updates broadcast from here on wait in the receiver. The
// thread holds its own reference to the shared state.
HeadlessOutput::HeadlessOutput(const std::shared_ptr<quorel_store_core::StoreManager>& store)
    : shared_(std::make_shared<Shared>(store->subscribe())) {
    thread_ = quorel_sys::spawn_thread("headless-output", [shared = shared_] {
        while (!shared->stopped.load()) {
            std::this_thread::sleep_for(kDrainInterval);
            shared->drain();
        }
    });
}

// The order matters: the flag lets the loop end, the join waits for its current round, about one
// drain interval, and the last drain then prints the remainder.
HeadlessOutput::~HeadlessOutput() {
    shared_->stopped = true;
    thread_.join();
    // What came in since the thread's last round.
    shared_->drain();
}

// The callbacks hold the shared state and not this object, so they stay usable after it is
// destroyed. The second one prints what has been broadcast since the last drain.
runtime::actors::command::CommandObserver HeadlessOutput::observer() {
    return runtime::actors::command::CommandObserver{
        [shared = shared_](const quorel_store::GenericCommand& command) {
            // Updates of earlier work come before the command that follows.
            shared->drain();
            print_line("command " + quorel_store::to_tree_text(command));
        },
        [shared = shared_] { shared->drain(); },
    };
}

void start_input_reader(runtime::actors::CommandSender commands) {
    // No owner joins it: a read of standard input cannot be cut short, and
    // input that never ends must not hold the exit.
    quorel_sys::spawn_thread("headless-input", [commands = std::move(commands)] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Blank lines are skipped before parsing, so they don't produce an error line.
            if (line.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            auto parsed = quorel_store::from_json_text<quorel_store::GenericCommand>(line);
            // A bad line costs only itself: the error is printed and the next line is read.
            if (!parsed) {
                print_line("error " + parsed.error().to_string());
                continue;
            }
            // Once the channel is closed no later command could arrive either, so the thread ends.
            if (!commands.blocking_send(std::move(*parsed))) {
                print_line("error command channel closed");
                return;
            }
        }
        quorel_log::debug(kHeadlessTarget, "Standard input ended");
    }).detach();
}

}  // namespace quorel::process::main::headless
