#pragma once

// The source-detect service: a process that tells the main process which
// capture sources exist and how they change. It sends the source manager's
// list once (`SourcesUpdated`, empty too) and then every update list the
// manager broadcasts, as they are, until the main process sends `Exit`.

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/client.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_capture/source_manager.hpp"
#include "quorel_json/value.hpp"
#include "quorel/service/types.hpp"

namespace quorel_store {
struct SourceDetectServiceMessage;
}

namespace quorel::service::services::source_detect {

inline constexpr std::string_view kTarget = "quorel::service::services::source_detect";

// What the service reads of the source manager; tests give a fake one.
class SourceRegistry {
public:
    virtual ~SourceRegistry() = default;
    virtual quorel_capture::linux::source::SourceList sources() const = 0;
    virtual quorel_capture::linux::source::UpdateReceiver subscribe() const = 0;
};

// Queues one message for the main process.
using SendSources =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(quorel_store::SourceDetectServiceMessage)>;

// Sends the registry's list, then one message per update in the order they
// came, until `termination` is cancelled (success) or the update stream or
// a send fails (its error: "channel closed", "channel lagged by <n>").
types::HandlerResult forward_sources(const SourceRegistry& registry, SendSources send,
                                     quorel_async::CancellationToken termination);

// The service's start, for the service entry's handler lookup.
types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args);

}  // namespace quorel::service::services::source_detect
