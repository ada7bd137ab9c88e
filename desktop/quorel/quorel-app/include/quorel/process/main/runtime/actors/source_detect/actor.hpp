#pragma once

// The source detect actor: keeps the store's capture sources in step with
// what the `source_detect` service reports. Every report becomes one
// "sources.update" command; a hard refresh replaces the service, and the
// first report after each start is marked as the complete list.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_service_messages.hpp"

namespace quorel::ipc {
class IpcManager;
}

namespace quorel::process::main::runtime::actors::source_detect {

inline constexpr std::size_t kRequestCapacity = 8;

namespace request {
struct HardRefresh {};
struct ServiceMessage {
    quorel_store::SourceDetectServiceMessage message;
};
}  // namespace request

using SourceDetectActorRequest = std::variant<request::HardRefresh, request::ServiceMessage>;

class SourceDetectActorHandle {
public:
    explicit SourceDetectActorHandle(quorel_async::mpsc::Sender<SourceDetectActorRequest> requests)
        : requests_(std::move(requests)) {}

    // Queued, not awaited; fails with "channel closed" once the actor ended.
    boost::asio::awaitable<SendResult> hard_refresh() const {
        return send_request(requests_, SourceDetectActorRequest{request::HardRefresh{}});
    }

private:
    quorel_async::mpsc::Sender<SourceDetectActorRequest> requests_;
};

// One started service: releasing `service` terminates its process in the
// background; `messages` are its reports.
struct StartedService {
    std::shared_ptr<const void> service;
    quorel_async::mpsc::Receiver<quorel_store::SourceDetectServiceMessage> messages;
};
using ServiceStarter = std::function<boost::asio::awaitable<std::expected<StartedService, std::string>>()>;

// The report's sources as the store takes them: every source but a
// disconnected window goes whole into `sources`; such a window only leaves
// its id in `removals`.
quorel_store::CommandKind::SourcesUpdate to_sources_update(const std::vector<quorel_store::SourceMetadata>& report,
                                                           bool hard_refresh);

// The log line of one reported source; a window's name is not shown.
std::string describe_source(const quorel_store::SourceMetadata& source);

// Starts the actor, which starts the service of `executable` (empty: the
// running program) on `ipc`; never fails.
SourceDetectActorHandle spawn(const quorel_async::Executor& executor, const ipc::IpcManager& ipc,
                              CommandSender commands, std::string executable = {});

// The same over another way of starting the service.
SourceDetectActorHandle spawn(const quorel_async::Executor& executor, ServiceStarter start, CommandSender commands);

}  // namespace quorel::process::main::runtime::actors::source_detect
