/*
 * Compares the running version with the release published on the web and raises a notification
 * when a newer one exists. Requests arrive on a queue and one coroutine works them off in turn; a
 * delayed task puts the first check on that same queue. The notification's button carries a
 * RequestUpdate command, while an Update request that reaches this queue opens the update page. A
 * failed request is logged and the loop goes on to the next.
 */
#include "quorel/process/main/runtime/actors/update/actor.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "quorel/api/client.hpp"
#include "process/main/runtime/actors/blocking.hpp"
#include "quorel/process/main/runtime/actors/launcher.hpp"
#include "quorel/process/main/runtime/actors/notification/notification.hpp"
#include "quorel/process/main/runtime/actors/update/version.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_web_responses.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/tunable.hpp"

namespace quorel::process::main::runtime::actors::update {
namespace {

using Outcome = std::expected<void, std::string>;

class UpdateActor {
public:
    UpdateActor(CommandSender commands, quorel_async::mpsc::Receiver<UpdateActorRequest> requests)
        : commands_(std::move(commands)), requests_(std::move(requests)) {}

    // Ends when every sender of the queue is gone.
    boost::asio::awaitable<void> run() {
        for (;;) {
            auto request = co_await requests_.recv();
            if (!request) {
                co_return;
            }
            // Awaited to the end before the next receive, so requests never overlap and
            // told_offline_ needs no lock.
            auto handled = co_await handle_request(*request);
            if (!handled) {
                // A machine offline is no fault of the program: told once.
                if (!handled.error().starts_with("Could not resolve host")) {
                    quorel_log::error(kUpdateTarget, "Failed to handle update request: {}", handled.error());
                } else if (!told_offline_) {
                    told_offline_ = true;
                    quorel_log::warn(kUpdateTarget, "Failed to handle update request: {}", handled.error());
                }
            }
        }
    }

private:
    boost::asio::awaitable<Outcome> handle_request(UpdateActorRequest request) {
        if (request == UpdateActorRequest::Update) {
            // Named: GCC 12 destroys an awaited call's temporaries twice.
            std::string url = update_page_url();
            co_return co_await launcher::open_url(std::move(url));
        }
        co_return co_await check_for_updates();
    }

    boost::asio::awaitable<Outcome> check_for_updates() {
        // The HTTP exchange returns its result directly instead of being awaited, so it goes
        // through run_blocking_value rather than being called in this coroutine, where it would
        // hold up the executor.
        std::move_only_function<std::expected<quorel_store::VersionInfo, std::string>()> fetch = fetch_version_info;
        auto info = co_await run_blocking_value<quorel_store::VersionInfo>(std::move(fetch));
        if (!info) {
            co_return std::unexpected(std::move(info.error()));
        }
        quorel_log::info(kUpdateTarget, "Fetched version info: {}", quorel_store::debug_text(*info));
        // Either version string may fail to parse; that is reported as an error, not taken as "up
        // to date".
        auto newer = is_newer_version(kCurrentVersion, info->stable);
        if (!newer) {
            co_return std::unexpected(std::move(newer.error()));
        }
        if (!*newer) {
            quorel_log::info(kUpdateTarget, "Current version is up to date. Current: {}, Remote: {}", kCurrentVersion,
                             info->stable);
            co_return Outcome();
        }
        quorel_log::info(kUpdateTarget, "Update available. Current: {}, Remote: {}", kCurrentVersion, info->stable);
        // The command is built first because the action boxes it and the options then take the
        // action; each step moves the one before.
        quorel_store::GenericCommand update;
        update.kind = quorel_store::CommandKind{quorel_store::CommandKind::RequestUpdate{}};
        quorel_store::NotificationAction action;
        action.label = "Update";
        action.command = quorel_store::Box<quorel_store::GenericCommand>(std::move(update));
        action.delete_ = true;
        notification::CreateNotificationOptions options;
        options.title = "Update Available";
        options.description = "Update to get access to the latest features and improvements.";
        options.kind = quorel_store::NotificationKind::Info;
        options.foreground = true;
        options.closeable = true;
        options.actions.push_back(std::move(action));
        CO_TRY(co_await notification::create_notification(commands_, std::move(options)));
        co_return Outcome();
    }

    CommandSender commands_;
    quorel_async::mpsc::Receiver<UpdateActorRequest> requests_;
    // Read and written in run() alone.
    bool told_offline_ = false;
};

// Sends a single check after the delay and then ends, which releases its sender; it does not
// repeat.
boost::asio::awaitable<void> schedule_initial_check(quorel_async::mpsc::Sender<UpdateActorRequest> requests) {
    co_await quorel_async::sleep(quorel_time::tunable("update_check_delay", kUpdateCheckDelay));
    auto sent = co_await requests.send(UpdateActorRequest::CheckForUpdates);
    if (!sent) {
        quorel_log::error(kUpdateTarget, "Failed to schedule initial update check: {}", sent.error().message());
    }
}

}  // namespace

// Transport failures and a body that does not parse both come back as error text, which run()
// logs.
std::expected<quorel_store::VersionInfo, std::string> fetch_version_info() {
    // One exchange per check, bounded in time and size: a server that stops
    // answering or trickles would otherwise hold every later request.
    quorel::api::http::Request request;
    request.method = "GET";
    request.url = quorel::api::client::web_base_url() + "/current-release";
    request.limits = quorel::api::http::exchange_limits();
    auto response = TRY(quorel::api::http::perform(request));
    auto info = quorel_store::from_json_text<quorel_store::VersionInfo>(response.body);
    if (!info) {
        return std::unexpected(info.error().to_string());
    }
    return std::move(*info);
}

// The running version is passed along in the query: 1.4.0 gives "/update?from=1.4.0" after the
// base URL.
std::string update_page_url() {
    return quorel::api::client::web_base_url() + "/update?from=" + std::string(kCurrentVersion);
}

UpdateActorHandle spawn(const quorel_async::Executor& executor, CommandSender commands) {
    auto [sender, receiver] = quorel_async::mpsc::channel<UpdateActorRequest>(kRequestCapacity);
    auto actor = std::make_shared<UpdateActor>(std::move(commands), std::move(receiver));
    // The actor is a parameter, not a capture: parameters live in the coroutine's frame, whereas
    // captures would die with the temporary lambda while run() is still suspended.
    quorel_async::spawn(executor, [](std::shared_ptr<UpdateActor> actor) -> boost::asio::awaitable<void> {
        co_await actor->run();
    }(std::move(actor)));
    // Takes a copy of the sender, so it must come before the move into the handle below.
    quorel_async::spawn(executor, schedule_initial_check(sender));
    return UpdateActorHandle(std::move(sender));
}

}  // namespace quorel::process::main::runtime::actors::update
