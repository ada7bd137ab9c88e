/*
 * Takes the main process from start-up to exit on two threads: the calling thread runs the event
 * loop, a second one named "main-runtime" runs the actors. They are tied together by values made
 * here: the command channel, the shutdown token, a flag for a finished runtime and one for unsaved
 * changes. The event loop object is created first because the runtime needs its handles, and the
 * runtime must exist before the loop is entered. When the loop returns, the token is cancelled,
 * the runtime gets a limited time to stop, and the exit status tells whether changes were lost.
 */
#include "process/main/primary.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "quorel/process/exit.hpp"
#include "quorel/process/main/headless.hpp"
#include "quorel/process/main/main.hpp"
#include "process/main/registration.hpp"
#include "quorel/process/main/runtime/runtime.hpp"
#include "process/main/signals.hpp"
#include "quorel_analytics/analytics.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_shared_pool/shared_memory.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_time/tunable.hpp"
#include "quorel_window/manager.hpp"

namespace quorel::process::main {
namespace {

using quorel_execution_scope::ExecutionScope;

constexpr std::string_view kMainTarget = "quorel::process::main";
constexpr std::chrono::milliseconds kAnalyticsFlushInterval{1000};

// The window manager of this run: GTK and WebKit, or ids only.
class EventLoop {
public:
    // Headless mode is asked first, whatever the target: `missing_ui_page` then goes unused.
    // Without a window manager there is nothing to run, so either failure panics instead of
    // returning an error.
    static EventLoop create(UiTarget target, std::shared_ptr<const std::string> missing_ui_page) {
        const bool dev_ui = target == UiTarget::Dev;
        if (headless::enabled()) {
            auto manager = headless::HeadlessWindowManager::create(dev_ui);
            if (!manager) {
                quorel_panic::panic("Failed to create window manager: {}", manager.error());
            }
            return EventLoop(std::move(*manager));
        }
        auto manager = quorel_window::WindowManager::create({dev_ui, QUOREL_VERSION, std::move(missing_ui_page)});
        if (!manager) {
            quorel_panic::panic("Failed to create window manager: {}", manager.error());
        }
        return EventLoop(std::move(*manager));
    }

    // std::visit needs one return type, so both managers must give the same handle type. The
    // explicit `const auto&` passes on the manager's reference instead of a copy.
    const quorel_window::handle::WindowManagerHandle& handle() const {
        return std::visit([](const auto& manager) -> const auto& { return manager.handle(); }, manager_);
    }
    const quorel_window::resource::ResourceManagerHandle& resources() const {
        return std::visit([](const auto& manager) -> const auto& { return manager.resource_manager(); }, manager_);
    }
    // Moves from the manager and so runs once, on an rvalue; handles have to be taken before this
    // call.
    void run() && {
        std::visit([](auto& manager) { std::move(manager).run(); }, manager_);
    }

private:
    using Manager = std::variant<quorel_window::WindowManager, headless::HeadlessWindowManager>;
    explicit EventLoop(Manager manager) : manager_(std::move(manager)) {}
    Manager manager_;
};

// Marks the runtime thread finished once everything it held is released.
struct FinishedMark {
    std::shared_ptr<std::atomic<bool>> finished;
    ~FinishedMark() { finished->store(true); }
};

// Clears what an earlier main process left, reports a bundled UI that is
// missing (the page shown instead) and starts analytics.
std::shared_ptr<const std::string> prepare_primary(const MainOptions& options,
                                                   const quorel_execution_scope::ExecutionScope& scope) {
    // What a killed main process of the scope left in shared memory is
    // nobody's; what a running one holds (one under another home folder, so
    // under another instance lock) stays.
    if (const std::size_t removed = quorel_shared_pool::remove_leftover_segments(scope.as_str()); removed != 0) {
        quorel_log::info(kMainTarget, "Removed {} shared memory segments of an earlier main process", removed);
    }
    quorel_log::info(kMainTarget, "Loading UI from target: {}", display(options.ui_target));
    std::shared_ptr<const std::string> missing_page;
    // A null `missing_page` means the bundled UI is in place; otherwise the page text goes on to
    // the window manager.
    if (const auto missing = missing_bundled_ui(options.ui_target)) {
        quorel_log::error(kMainTarget, "{}", missing_ui_message(*missing));
        missing_page = std::make_shared<const std::string>(missing_ui_page(*missing));
    }

    const auto analytics_tick = std::chrono::duration_cast<std::chrono::milliseconds>(
        quorel_time::tunable("analytics_tick", kAnalyticsFlushInterval));
    quorel_analytics::AnalyticsConfig analytics{analytics_tick, QUOREL_VERSION, scope != ExecutionScope::Prod};
    auto analytics_started = quorel_analytics::init(std::move(analytics), quorel_analytics::service_settings());
    // Analytics is not needed to run: a failure is logged and start-up goes on.
    if (!analytics_started) {
        quorel_log::error(kMainTarget, "Failed to initialize analytics: {}", analytics_started.error());
    }
    return missing_page;
}

// Starts the thread "main-runtime", which runs the actor runtime with `args`,
// and waits until its runtime exists.
std::jthread start_runtime_thread(std::shared_ptr<runtime::RuntimeArgs> args,
                                  const std::shared_ptr<std::atomic<bool>>& finished) {
    // Carries the result of building the runtime back to the waiting caller. The runtime is built
    // on the new thread, so an exception there has to become a value before the caller can panic
    // with its text.
    auto signal = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto initialized = signal->get_future();
    std::jthread thread;
    try {
        thread = quorel_sys::spawn_thread("main-runtime", [args, signal, finished] {
            // Declared before `runtime`, so it is destroyed after it: the flag turns true when the
            // runtime is already gone. The early return below sets it too.
            FinishedMark mark{finished};
            std::optional<quorel_async::Runtime> runtime;
            try {
                runtime.emplace(quorel_async::Runtime::multi_thread("main-runtime"));
            } catch (const std::exception& error) {
                signal->set_value(std::unexpected(std::string(error.what())));
                return;
            }
            // Has to come before `start`, which occupies this thread with the actors; the caller
            // is blocked until the signal and could not enter the event loop.
            signal->set_value({});
            runtime::start(*runtime, std::move(*args));
        });
    } catch (const std::system_error& error) {
        quorel_panic::panic("Failed to initialize runtime: {}", error.what());
    }
    // Gives up the share held on the waiting side, so the arguments live and die with the runtime
    // thread.
    args.reset();
    std::expected<void, std::string> outcome;
    try {
        outcome = initialized.get();
    } catch (const std::future_error&) {
        outcome = std::unexpected(std::string("unable to receive initialization signal"));
    }
    if (!outcome) {
        quorel_panic::panic("Failed to initialize runtime: {}", outcome.error());
    }
    return thread;
}

}  // namespace

void run_primary(const MainOptions& options, quorel_execution_scope::ExecutionScope scope) {
    std::shared_ptr<const std::string> missing_page = prepare_primary(options, scope);

    auto store = quorel_store_core::StoreManager::create();
    quorel_log::info(kMainTarget, "Registering file and protocol...");
    if (auto registered = register_file_and_protocol(); !registered) {
        // The program works without being a registered handler, so this failure does not stop the
        // start.
        quorel_log::error(kMainTarget, "Failed to register file and protocol: {}", registered.error());
    }

    EventLoop loop = EventLoop::create(options.ui_target, std::move(missing_page));

    quorel_async::CancellationToken shutdown;
    auto [command_sender, command_receiver] =
        quorel_async::mpsc::channel<quorel_store::GenericCommand>(runtime::actors::kCommandChannelCapacity);
    std::optional<headless::HeadlessOutput> output;
    if (headless::enabled()) {
        // Exists in headless mode alone. It is made before the runtime arguments because its
        // observer becomes one of their hooks.
        output.emplace(store);
    }

    auto unsaved_at_exit = std::make_shared<std::atomic<bool>>(false);
    auto args = std::make_shared<runtime::RuntimeArgs>(runtime::RuntimeArgs{
        .window_manager = loop.handle(),
        .ui_target = options.ui_target,
        .store = store,
        .resources = loop.resources(),
        .template_ = options.template_,
        .project_path = options.project_path,
        .deep_link = options.deep_link,
        .tool = options.tool,
        .create_if_not_exist = options.create_if_not_exist,
        .recorder = options.recorder,
        .preview_first_take = options.preview_first_take,
        .command_sender = command_sender,
        .command_receiver = std::move(command_receiver),
        .shutdown = shutdown,
        .hooks = {},
        .unsaved_at_exit = unsaved_at_exit,
    });
    if (output) {
        // Must happen before the arguments are moved to the runtime thread below.
        args->hooks.command_observer = output->observer();
    }
    signals::handle_exit_signals(command_sender, [window_manager = loop.handle()] { window_manager.exit(); });

    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread = start_runtime_thread(std::move(args), finished);

    quorel_analytics::send_event("app.started");
    if (output) {
        headless::start_input_reader(command_sender);
    }
    // Blocks until the event loop ends; everything after this line is shutdown.
    std::move(loop).run();

    quorel_analytics::send_event("app.closing");
    quorel_log::info(kMainTarget, "Eventloop ended, waiting for clean runtime shutdown...");
    // Cancelled after the loop has ended, through the token the runtime received in its arguments.
    // The wait that follows would otherwise have nothing to make the runtime stop.
    shutdown.cancel();
    const bool stopped = wait_for_runtime([&finished] { return finished->load(); });
    if (!stopped) {
        quorel_log::error(kMainTarget, "Runtime did not stop within {} ms, exiting without it",
                          kRuntimeShutdownLimit.count());
    }
    // A runtime that did not stop cannot be waited for; the process ends
    // below without it.
    if (stopped) {
        // The flag is set shortly before the thread itself ends; the join covers that rest.
        thread.join();
    } else {
        // A joinable std::jthread joins in its destructor, which would wait without limit for a
        // runtime that has already overrun its time.
        thread.detach();
    }
    // Ended by hand, since the exit further down does not reach the end of this scope.
    output.reset();
    quorel_log::info(kMainTarget, "Exiting the main process");
    // Changes were lost: whoever started the program learns it from the
    // status.
    const int status = unsaved_at_exit->load() ? 1 : 0;
    // Stopped with nothing lost returns normally with the locals torn down. Stopped with lost
    // changes ends with 1; not stopped ends with 0 or 1, depending on what the flag holds at that
    // moment.
    if (!stopped || status != 0) {
        // The runtime may still run on its thread: the process ends here
        // rather than tear down what that thread may still use.
        exit_now(status);
    }
}

}  // namespace quorel::process::main
