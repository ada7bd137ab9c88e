/*
 * Keeps a source detection service running and turns its reports into store commands. spawn starts
 * a coroutine that owns the actor; its run loop starts the service first and then takes requests
 * from one channel, one after the other. A forwarding coroutine per started service puts that
 * service's messages into the same channel, so reports and outside hard refreshes are handled in a
 * single order. Each report becomes a SourcesUpdate command, and the first one handled after a
 * start is flagged as a hard refresh. A failed start or command send ends the loop and releases
 * the actor with its service.
 */
#include "quorel/process/main/runtime/actors/source_detect/actor.hpp"

#include <optional>
#include <utility>

#include "quorel/ipc/manager.hpp"
#include "quorel_log/log.hpp"
#include "quorel/service/definitions.hpp"
#include "quorel/service/typed.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::source_detect {
namespace {

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::source_detect";

using quorel_store::SourceMetadata;
using Service = quorel::service::handle::TypedServiceHandle<quorel::service::definitions::SourceDetectService>;
using RequestSender = quorel_async::mpsc::Sender<SourceDetectActorRequest>;
using Result = std::expected<void, std::string>;

// False for cameras and microphones too, since get_if gives null for them. Both the log redaction
// and the choice between removal and update rest on this test.
bool is_window(const quorel_store::CaptureSourceKind& kind) {
    const auto* screen = kind.get_if<quorel_store::CaptureSourceKind::Screen>();
    return screen != nullptr && screen->is_window;
}

// Screen and camera are tested in turn and whatever is left becomes a microphone, so a further
// capture kind would need its own branch before the last return.
quorel_store::SourceKind to_store_kind(const quorel_store::CaptureSourceKind& kind) {
    if (const auto* screen = kind.get_if<quorel_store::CaptureSourceKind::Screen>()) {
        return quorel_store::SourceKind{quorel_store::SourceKind::Screen{screen->is_window}};
    }
    if (kind.get_if<quorel_store::CaptureSourceKind::Camera>() != nullptr) {
        return quorel_store::SourceKind{quorel_store::SourceKind::Camera{}};
    }
    return quorel_store::SourceKind{quorel_store::SourceKind::Microphone{}};
}

quorel_store::SourceUpdate to_store(const SourceMetadata& source) {
    quorel_store::SourceUpdate update;
    update.id = source.id;
    update.name = source.name;
    update.kind = to_store_kind(source.kind);
    // Any status other than Connected is stored as Disconnected.
    update.status = source.status == quorel_store::CaptureSourceStatus::Connected
                        ? quorel_store::SourceStatus::Connected
                        : quorel_store::SourceStatus::Disconnected;
    update.authorized = source.authorized;
    // Only camera configurations are carried over. A source that offers none, such as a screen,
    // ends up with an empty list. In the pair, first is passed ahead of second, and the frame rate
    // is converted to double.
    for (const auto& configuration : source.supported_configurations) {
        if (const auto* camera = configuration.get_if<quorel_store::CaptureSupportedSourceConfiguration::Camera>()) {
            update.supported_configurations.push_back(
                quorel_store::SupportedSourceConfiguration{quorel_store::SupportedSourceConfiguration::Camera{
                    camera->resolution.first, camera->resolution.second, static_cast<double>(camera->framerate)}});
        }
    }
    return update;
}

// Passes one service instance's reports to the actor until they stop.
boost::asio::awaitable<void> forward_reports(
    quorel_async::mpsc::Receiver<quorel_store::SourceDetectServiceMessage> messages, RequestSender actor) {
    // A failed send does not end this loop, it is only logged. The loop ends when recv returns
    // nothing.
    for (;;) {
        auto message = co_await messages.recv();
        if (!message) {
            quorel_log::debug(kTarget, "Source detect service handle closed");
            co_return;
        }
        // Named, not a temporary of the awaited expression: GCC 12 may
        // destroy such a temporary twice.
        SourceDetectActorRequest forwarded{request::ServiceMessage{std::move(*message)}};
        auto sent = co_await actor.send(std::move(forwarded));
        if (!sent) {
            quorel_log::error(kTarget, "Failed to send source detect service message: {}", sent.error().message());
        }
    }
}

// The members are used only from the coroutine that runs run(), one request at a time, so they
// need no lock. The forwarders touch none of them: they work on their own copy of the sender.
class SourceDetectActor {
public:
    SourceDetectActor(ServiceStarter start, RequestSender own, CommandSender commands,
                      quorel_async::mpsc::Receiver<SourceDetectActorRequest> requests)
        : start_(std::move(start)),
          own_(std::move(own)),
          commands_(std::move(commands)),
          requests_(std::move(requests)) {}

    // Runs until a start or a command send fails; its error.
    boost::asio::awaitable<std::string> run() {
        // The service is started before the first request is read, so requests that arrive
        // meanwhile wait in the channel. If this start fails, the loop is never entered and the
        // error is returned at once.
        auto step = co_await spawn_service();
        while (step) {
            // The actor holds a sender of its own channel: it never closes.
            auto next = co_await requests_.recv();
            if (!next) {
                co_return std::string("channel closed");
            }
            step = co_await handle(std::move(*next));
        }
        co_return std::move(step.error());
    }

private:
    // Returns the outcome of one request to run, where an error is final. A new request type needs
    // its own branch ahead of the std::get below, which throws for any alternative but
    // ServiceMessage.
    boost::asio::awaitable<Result> handle(SourceDetectActorRequest next) {
        if (std::holds_alternative<request::HardRefresh>(next)) {
            quorel_log::info(kTarget, "Hard-refreshing source detect service");
            // Drops the actor's hold on the old service before the new one is started, so the
            // actor never holds two. If the new start fails, service_ stays empty and run ends.
            service_.reset();
            co_return co_await spawn_service();
        }
        // Stays empty when the message holds something other than a source list. on_report still
        // runs then and sends an update with no sources and no removals.
        std::vector<SourceMetadata> report;
        if (auto* sources = std::get<request::ServiceMessage>(next).message.get_if<std::vector<SourceMetadata>>()) {
            report = std::move(*sources);
        }
        co_return co_await on_report(std::move(report));
    }

    boost::asio::awaitable<Result> on_report(std::vector<SourceMetadata> report) {
        quorel_log::info(kTarget, "Sources updated:");
        for (const auto& source : report) {
            quorel_log::info(kTarget, "{}", describe_source(source));
        }
        quorel_store::GenericCommand command;
        // The flag is read here and cleared on the next line, so one start marks one update: of
        // three reports after a start, the first goes out with hard_refresh true and the other two
        // with false.
        command.kind = quorel_store::CommandKind{to_sources_update(report, pending_hard_refresh_)};
        pending_hard_refresh_ = false;
        if (auto sent = co_await commands_.send(std::move(command)); !sent) {
            co_return std::unexpected(std::string(sent.error().message()));
        }
        co_return Result();
    }

    // Used for the first start and for each hard refresh. Nothing in the actor changes until the
    // start has succeeded.
    boost::asio::awaitable<Result> spawn_service() {
        auto started = co_await start_();
        if (!started) {
            co_return std::unexpected(std::move(started.error()));
        }
        service_ = std::move(started->service);
        pending_hard_refresh_ = true;
        // The forwarder runs as a coroutine of its own on the same executor, so waiting for
        // service messages does not hold up the run loop. It gets a copy of own_, as the next
        // start needs the sender again.
        quorel_async::spawn(co_await boost::asio::this_coro::executor,
                            forward_reports(std::move(started->messages), own_));
        co_return Result();
    }

    ServiceStarter start_;
    RequestSender own_;
    CommandSender commands_;
    // Held only for its lifetime: the actor never calls the service. The pointer is typed void,
    // yet shared_ptr still destroys the object by its real type.
    std::shared_ptr<const void> service_;
    bool pending_hard_refresh_ = false;
    quorel_async::mpsc::Receiver<SourceDetectActorRequest> requests_;
};

// The parameters are taken by value because the coroutine frame has to own them across its
// suspensions; the caller's objects need not live that long.
boost::asio::awaitable<std::expected<StartedService, std::string>> start_service(quorel::ipc::IpcManager ipc,
                                                                                 std::string executable) {
    quorel::service::handle::SpawnOptions options;
    options.executable = std::move(executable);
    // Source detection and the capture service take the same screen path.
    if (auto screen_path = util::directory::screen_path_file()) {
        options.environment.emplace_back(util::directory::kScreenPathVariable, screen_path->string());
    }
    auto spawned = co_await Service::spawn(ipc, quorel_store::SourceDetectArgs{}, std::move(options));
    if (!spawned) {
        co_return std::unexpected(std::move(spawned.error()));
    }
    auto service = std::make_shared<const Service>(std::move(*spawned));
    // A failure here releases the new handle, which ends its process.
    auto messages = co_await service->take_receiver();
    if (!messages) {
        co_return std::unexpected(std::move(messages.error()));
    }
    // The service pointer and its receiver leave together: the actor keeps the first, the
    // forwarder reads the second.
    co_return StartedService{std::move(service), std::move(*messages)};
}

}  // namespace

// Builds one log line. A window's name is replaced, so its title does not reach the log, while
// displays, cameras and microphones keep theirs. A connected, authorized window with id 7 gives
// "-> [Screen { is_window: true }] (name=Redacted, id=7, status=Connected, authorized=true)".
std::string describe_source(const SourceMetadata& source) {
    std::string kind = "Microphone";
    if (const auto* screen = source.kind.get_if<quorel_store::CaptureSourceKind::Screen>()) {
        kind = screen->is_window ? "Screen { is_window: true }" : "Screen { is_window: false }";
    } else if (source.kind.get_if<quorel_store::CaptureSourceKind::Camera>() != nullptr) {
        kind = "Camera";
    }
    const bool connected = source.status == quorel_store::CaptureSourceStatus::Connected;
    return "-> [" + kind + "] (name=" + (is_window(source.kind) ? std::string("Redacted") : source.name) +
           ", id=" + source.id + ", status=" + (connected ? "Connected" : "Disconnected") +
           ", authorized=" + (source.authorized ? "true" : "false") + ")";
}

quorel_store::CommandKind::SourcesUpdate to_sources_update(const std::vector<SourceMetadata>& report,
                                                           bool hard_refresh) {
    quorel_store::CommandKind::SourcesUpdate update;
    update.hard_refresh = hard_refresh;
    for (const auto& source : report) {
        // Only a disconnected window is removed, by id. Other disconnected sources stay in the
        // list with their status. A connected camera c1, a disconnected microphone m1 and a
        // disconnected window w1 give sources c1 and m1, and the removal w1.
        if (is_window(source.kind) && source.status == quorel_store::CaptureSourceStatus::Disconnected) {
            update.removals.push_back(source.id);
        } else {
            update.sources.push_back(to_store(source));
        }
    }
    return update;
}

SourceDetectActorHandle spawn(const quorel_async::Executor& executor, ServiceStarter start, CommandSender commands) {
    auto [sender, receiver] = quorel_async::mpsc::channel<SourceDetectActorRequest>(kRequestCapacity);
    // The sender is copied into the actor, not moved, because the returned handle needs it as
    // well.
    auto actor =
        std::make_shared<SourceDetectActor>(std::move(start), sender, std::move(commands), std::move(receiver));
    // The actor is passed as a parameter, not captured. Parameters live in the coroutine frame,
    // whereas captures would live in the lambda object, which is gone once this statement ends.
    quorel_async::spawn(executor, [](std::shared_ptr<SourceDetectActor> owned) -> boost::asio::awaitable<void> {
        auto failed = co_await owned->run();
        // Released first: the service ends, and a hard refresh told of the
        // failure finds the channel closed.
        owned.reset();
        quorel_log::error(kTarget, "Failed to initialize source detect actor: {}", failed);
    }(std::move(actor)));
    return SourceDetectActorHandle(std::move(sender));
}

SourceDetectActorHandle spawn(const quorel_async::Executor& executor, const ipc::IpcManager& ipc,
                              CommandSender commands, std::string executable) {
    // Captures copies and passes them on without moving them out, because the actor calls the
    // starter again for each hard refresh and needs the same values every time.
    ServiceStarter start = [ipc, executable = std::move(executable)] { return start_service(ipc, executable); };
    return spawn(executor, std::move(start), std::move(commands));
}

}  // namespace quorel::process::main::runtime::actors::source_detect
