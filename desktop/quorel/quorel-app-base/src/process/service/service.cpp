/*
 * Runs one named service inside its own process and turns the outcome into the process's exit
 * code. run starts a runtime thread, where run_service calls run_handler to connect over IPC,
 * register, receive the arguments and start the handler that find_handler returns. The exit code
 * travels back through a shared slot, which run reads after it has joined the thread. Media
 * services are looked up in media_starts, so install_media_services has to be called before run
 * for them.
 */
#include "quorel/process/service/service.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "quorel/crash_report.hpp"
#include "quorel_async/mutex.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/service/exit_codes.hpp"
#include "quorel/service/services/debug_echo.hpp"
#include "quorel/process/task_worker/task_worker.hpp"

namespace quorel::process::service {

namespace {

using quorel::service::types::kServiceTarget;
// The process's exit code, once the service has ended.
using SuccessSlot = quorel_async::Mutex<std::optional<int>>;

constexpr std::chrono::milliseconds kCompletionPoll{500};
constexpr std::chrono::milliseconds kWaitAfterSuccess{300};
constexpr std::chrono::milliseconds kWaitAfterFailure{1500};

// Set before the runtime starts, read from its thread.
MediaServiceStarts media_starts;

// Holds the slot's lock from start to end and leaves the exit code in it; run's later try_lock
// succeeds because this coroutine has finished by then.
boost::asio::awaitable<void> run_service(std::string name, ipc::IpcPort port, std::shared_ptr<SuccessSlot> slot) {
    auto success = co_await slot->lock();
    // The client stays open through the wait below, so that what the
    // service queued last still reaches the main process.
    std::optional<ipc::IpcClient> client;
    // client is filled in by reference as soon as the connection stands, so a handler that fails
    // later still has a client to flush below.
    auto result = co_await run_handler(name, std::move(port), client);
    if (!result) {
        quorel_log::error(kServiceTarget, "Service '{}' failed with error: {}", name, result.error());
        crash_report::capture_error(result.error());
        // Analytics runs in the main process only.
        quorel_log::error(kServiceTarget, "Trying to send event before analytics was initialized: \"service.failed\"");
        *success = result.error().starts_with(quorel::service::kArgumentsRefused)
                       ? quorel::service::kArgumentsRefusedExitCode
                       : 1;
    } else {
        *success = 0;
    }
    quorel_log::debug(kServiceTarget, "-> Waiting a bit to allow service outgoing messages to be delivered...");
    // result converts to true on success: the wait is 300 ms then, and 1500 ms after an error.
    co_await quorel_async::sleep(result ? kWaitAfterSuccess : kWaitAfterFailure);
    // What is still queued then goes out before the client is dropped.
    if (client) {
        co_await client->flush(ipc::kFlushLimit);
    }
}

}  // namespace

// Returns a null start for an unknown name, which run_handler turns into an error. The comparison
// is exact, and debug_echo is known only in builds that define QUOREL_DEBUG_TASKS.
quorel::service::types::HandlerStart find_handler(std::string_view name) {
    // One entry per service: its exact name and its start.
    if (name == "task_worker") {
        return &quorel::process::task_worker::start;
    }
    if (name == "source_detect") {
        return media_starts.source_detect;
    }
    if (name == "local_capture") {
        return media_starts.local_capture;
    }
    if (name == "player") {
        return media_starts.player;
    }
    if (name == "playback") {
        return media_starts.playback;
    }
#ifdef QUOREL_DEBUG_TASKS
    if (name == "debug_echo") {
        return &quorel::service::services::debug_echo::start;
    }
#endif
    return nullptr;
}

void install_media_services(const MediaServiceStarts& starts) { media_starts = starts; }

// Has to list the same names that find_handler takes from media_starts; task_worker and debug_echo
// give false.
bool is_media_service(std::string_view name) {
    return name == "source_detect" || name == "local_capture" || name == "player" || name == "playback";
}

// Follows a fixed order: connect, send Register with the channel id, take the first message as the
// arguments, then look up the name. A failure at one of these steps returns its error text, so an
// unknown name is reported only after the arguments have arrived.
boost::asio::awaitable<std::expected<void, std::string>> run_handler(std::string name, ipc::IpcPort port,
                                                                     std::optional<ipc::IpcClient>& client) {
    auto connected = co_await ipc::IpcClient::connect(port);
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    client.emplace(std::move(connected->first));
    auto envelopes = std::move(connected->second);
    quorel_store::ServiceIpcMessage registration{quorel_store::ServiceIpcMessage::Register{port.channel_id}};
    CO_TRY(co_await client->send(std::move(registration)));
    auto first = co_await envelopes.recv();
    if (!first) {
        co_return std::unexpected(std::string("Failed to receive arguments"));
    }
    auto* args = std::get_if<quorel_store::MainIpcMessage::Args>(&first->value);
    if (args == nullptr) {
        co_return std::unexpected(std::string("Expected arguments message"));
    }
    auto start = find_handler(name);
    if (!start) {
        co_return std::unexpected("Unknown service: " + name);
    }
    auto result = co_await start(name, *client, std::move(envelopes), std::move(args->content));
    co_return result;
}

// Returns on either sign: the token after a normal end, thread_done when the thread ended some
// other way. The acquire load pairs with the release store in Done.
void wait_for_completion(const quorel_async::CancellationToken& completion, const std::atomic<bool>& thread_done) {
    while (!completion.is_cancelled() && !thread_done.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(kCompletionPoll);
    }
}

int run(const std::string& service, const std::string& ipc, bool /*enable_gpu*/) {
    // local_capture alone gets a runtime with several threads; another service runs on a single
    // one.
    auto runtime = std::make_shared<quorel_async::Runtime>(service == "local_capture"
                                                               ? quorel_async::Runtime::multi_thread("quorel-service")
                                                               : quorel_async::Runtime::current_thread("quorel-service"));
    auto port = ipc::IpcPort::from_str(ipc);
    if (!port) {
        quorel_panic::panic("Failed to create IPC port: {}", port.error());
    }
    quorel_async::CancellationToken completion;
    auto slot = std::make_shared<SuccessSlot>();
    auto thread_done = std::make_shared<std::atomic<bool>>(false);
    auto completed = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread = quorel_sys::spawn_thread(
        "runtime", [runtime, name = service, port = *port, slot, completion, thread_done, completed]() mutable {
            // The destructor sets the flag when an exception unwinds the thread as well as on a
            // normal return; completed, stored as the last step, marks only the normal one.
            struct Done {
                std::atomic<bool>& flag;
                ~Done() { flag.store(true, std::memory_order_release); }
            } done{*thread_done};
            runtime->block_on(run_service(name, port, slot));
            completion.cancel();
            runtime.reset();
            completed->store(true, std::memory_order_release);
        });
    // Drops the caller's reference, leaving the runtime thread to hold the runtime and release it
    // in its own reset.
    runtime.reset();
    if (service == "source_detect" || service == "local_capture") {
        // A runtime thread that ended by a fatal error never cancels the
        // token; its end counts too, so that the process does not stay
        // behind without its runtime.
        wait_for_completion(completion, *thread_done);
    }
    thread.join();
    if (!completed->load(std::memory_order_acquire)) {
        quorel_panic::panic("Failed to join runtime thread");
    }
    // *success is the lock guard, **success the optional in the slot and ***success the exit code;
    // an empty optional means that no code was stored.
    auto success = slot->try_lock();
    if (!success || !**success) {
        quorel_panic::panic("Failed to lock service success");
    }
    return ***success;
}

}  // namespace quorel::process::service
