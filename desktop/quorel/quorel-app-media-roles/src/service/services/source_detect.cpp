/*
 * Sends the list of capture sources to the service's client, once at the start and again after
 * each update, until the service is told to end. `handler` creates the source manager and wraps it
 * as a `SourceRegistry`; `forward_sources` sees only that interface and a send function, so it
 * runs without real devices as well.
 */
#include "quorel/service/services/source_detect.hpp"

#include <utility>
#include <vector>

#include "quorel_async/select.hpp"
#include "quorel_capture/metadata.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_service_records.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/service/definitions.hpp"

namespace quorel::service::services::source_detect {

namespace {

using quorel::service::definitions::SourceDetectService;
using quorel_capture::linux::source::SourceList;
using quorel_capture::linux::source::SourceManager;
using quorel_capture::linux::source::UpdateReceiver;

// Owns the manager, which therefore lives as long as the handler's coroutine.
class ManagerRegistry final : public SourceRegistry {
public:
    explicit ManagerRegistry(SourceManager manager) : manager_(std::move(manager)) {}
    SourceList sources() const override { return manager_.sources(); }
    UpdateReceiver subscribe() const override { return manager_.subscribe(); }

private:
    SourceManager manager_;
};

// Each message holds the whole list and not the difference to the last one. An empty list still
// makes a message, which is how the loss of the last source is told.
quorel_store::SourceDetectServiceMessage sources_updated(const SourceList& entries) {
    std::vector<quorel_store::SourceMetadata> metadata;
    metadata.reserve(entries.size());
    for (const auto& entry : entries) {
        metadata.push_back(quorel_capture::source_metadata(entry));
    }
    return quorel_store::SourceDetectServiceMessage{std::move(metadata)};
}

types::HandlerResult handler(quorel_store::SourceDetectArgs, types::ContextOf<SourceDetectService> context) {
    quorel_log::info(kTarget, "Initializing source manager...");
    // Listing the devices blocks this service's one thread; nothing else
    // has to run meanwhile.
    auto manager = SourceManager::create();
    // Without a manager the service ends with the error before it has sent a list.
    if (!manager) {
        co_return std::unexpected(std::move(manager.error().message));
    }
    const ManagerRegistry registry(std::move(*manager));
    // Holds `context` by reference, which stays valid because the handler awaits the forwarding
    // below and keeps its frame until then.
    auto send = [&context](quorel_store::SourceDetectServiceMessage message) {
        return context.send(std::move(message));
    };
    co_return co_await forward_sources(registry, send, context.termination());
}

}  // namespace

// Ends with success only on termination; a failed send or a failed receive ends it with an error.
types::HandlerResult forward_sources(const SourceRegistry& registry, SendSources send,
                                     quorel_async::CancellationToken termination) {
    // Subscribed before the list is read: a change made in between is sent
    // as an update rather than lost.
    UpdateReceiver updates = registry.subscribe();
    quorel_log::info(kTarget, "Loading connected sources...");
    CO_TRY(co_await send(sources_updated(registry.sources())));
    for (;;) {
        // The order of the operands fixes the indexes: 0 is the termination and 1 the update read
        // by `std::get<1>` below. Swapping them means changing both places.
        auto event = co_await quorel_async::select(termination.cancelled_op(), updates.recv_op());
        if (event.index() == 0) {
            quorel_log::debug(kTarget, "Source detect handler cancelled");
            co_return std::expected<void, std::string>();
        }
        auto update = std::get<1>(std::move(event));
        if (!update) {
            co_return std::unexpected(update.error().message());
        }
        CO_TRY(co_await send(sources_updated(*update)));
    }
}

types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args) {
    return types::start_handler<quorel_store::SourceDetectArgs, quorel_store::SourceDetectMainMessage,
                                quorel_store::SourceDetectServiceMessage>(std::move(name), client, std::move(envelopes),
                                                                          std::move(args), handler);
}

}  // namespace quorel::service::services::source_detect
